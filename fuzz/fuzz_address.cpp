// The address rule of documents from links, on socket addresses built from raw
// bytes: the first byte picks the family the address claims (IPv4, IPv6 or
// another), the second how many bytes of it are handed over, the rest fills the
// address. The handed-over bytes live in a buffer of exactly that length, so a
// read past it is caught. Every address read back is judged twice: by the rule,
// and by its text form, which is an oracle of its own. The last byte picks which
// addresses the machine is given as its own: the address itself, the same in
// its other form (IPv4 and IPv4-mapped IPv6), its neighbour (its last byte
// changed); the rule refuses the address exactly when one of the first two is
// among them or its scope is local.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "image/address_rule.hpp"

namespace {

using kelvanto::AddressScope;
using kelvanto::IpAddress;
using kelvanto::fuzz::check;

// The scope an address's text shows: an IPv4 address by its leading numbers,
// an IPv6 one by its compressed form or by its first group.
AddressScope scope_of_text(std::string_view text) {
    if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos) return scope_of_text(text.substr(7));
    if (text.find(':') == std::string_view::npos) {
        if (text.starts_with("127.")) return AddressScope::Loopback;
        if (text.starts_with("169.254.")) return AddressScope::LinkLocal;
        if (text == "0.0.0.0") return AddressScope::Unspecified;
        return AddressScope::Other;
    }
    if (text == "::1") return AddressScope::Loopback;
    if (text == "::") return AddressScope::Unspecified;
    const std::string_view group = text.substr(0, text.find(':'));
    if (group.size() == 4 && group.starts_with("fe") && std::string_view("89ab").find(group[2]) != std::string_view::npos)
        return AddressScope::LinkLocal;
    return AddressScope::Other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    sockaddr_storage storage{};
    std::memcpy(&storage, data + 2, std::min(size - 2, sizeof storage));
    storage.ss_family = data[0] % 3 == 0 ? AF_INET : data[0] % 3 == 1 ? AF_INET6 : static_cast<sa_family_t>(data[0]);
    const std::size_t length = std::min<std::size_t>(data[1], sizeof storage);
    const auto held = std::make_unique<std::uint8_t[]>(length);
    std::memcpy(held.get(), &storage, length);

    const auto address = kelvanto::ip_address_from(reinterpret_cast<const sockaddr*>(held.get()), length);
    const bool ip_family = storage.ss_family == AF_INET || storage.ss_family == AF_INET6;
    const std::size_t needed = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    check(address.has_value() == (ip_family && length >= needed),
          "an address is read exactly from an IPv4 or IPv6 socket address long enough for it");
    if (!address) return 0;

    const std::string text = kelvanto::to_string(*address);
    const bool v4 = address->family == IpAddress::Family::V4;
    std::uint8_t parsed[16] = {};
    check(inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), parsed) == 1, "the text form reads back", text);
    check(std::memcmp(parsed, address->bytes.data(), v4 ? 4 : 16) == 0, "the text form names the same address", text);

    const AddressScope scope = kelvanto::address_scope(*address);
    check(scope == scope_of_text(text), "the scope is the one the address's text shows", text);
    const auto by_scope = kelvanto::local_address_refusal(*address, {});
    check(by_scope.has_value() == (scope != AddressScope::Other),
          "with no address of its own, exactly loopback, link-local and unspecified are refused", text);
    if (by_scope) check(by_scope->find(" " + text + ", ") != std::string::npos, "a refusal names the address", *by_scope);
    if (by_scope) check(kelvanto::refuse_local_addresses(*address) == by_scope, "the live rule refuses every local scope", text);

    // The address in its other form, when it has one: IPv4 mapped into IPv6, or
    // an IPv4-mapped IPv6 address as IPv4. It reaches the same place.
    std::optional<IpAddress> other_form;
    if (v4) {
        IpAddress mapped;
        mapped.family = IpAddress::Family::V6;
        mapped.bytes[10] = mapped.bytes[11] = 0xFF;
        std::memcpy(mapped.bytes.data() + 12, address->bytes.data(), 4);
        check(kelvanto::address_scope(mapped) == scope, "an IPv4-mapped address has its IPv4 address's scope", text);
        other_form = mapped;
    } else if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) {
        IpAddress plain;
        std::memcpy(plain.bytes.data(), address->bytes.data() + 12, 4);
        other_form = plain;
    }
    IpAddress neighbour = *address;
    neighbour.bytes[v4 ? 3 : 15] ^= 1;
    neighbour.port ^= 1;

    const std::uint8_t pick = size > 2 ? data[size - 1] : 0;
    std::vector<IpAddress> own;
    if (pick & 1) own.push_back(*address);
    if ((pick & 2) && other_form) own.push_back(*other_form);
    if (pick & 4) own.push_back(neighbour);
    const bool mine = (pick & 1) || ((pick & 2) && other_form);
    const auto refusal = kelvanto::local_address_refusal(*address, own);
    check(refusal.has_value() == (scope != AddressScope::Other || mine),
          "refused exactly for a local scope or an address of the machine's own, in either form", text);
    if (refusal && scope == AddressScope::Other) {
        check(*refusal == "refused to connect to " + text + ", an address of this machine: a document from a link may " +
                              "not fetch from this machine or its local link",
              "an address of the machine's own is named as such", *refusal);
    }
    return 0;
}
