/*
 * Turns socket addresses into IpAddress values, sorts them by scope, lists this machine's
 * interface addresses and writes the refusal lines of the rule for documents from links.
 * refuse_local_addresses judges the scope first, then reads own_addresses afresh at each call and
 * passes them to local_address_refusal. IPv4-mapped IPv6 addresses go through connected_address,
 * so scope and ownership are judged on the IPv4 address. Nothing is kept between calls.
 */
#include "image/address_rule.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/io_error.hpp"

namespace kelvanto {

std::optional<IpAddress> ip_address_from(const sockaddr* address, std::size_t length) {
    // The family is read by memcpy at its offset before the length is checked against its family's
    // structure; a length too short to hold even the family gives none.
    if (address == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
    sa_family_t family{};
    std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
    IpAddress out;
    // Copied out field by field: the caller's buffer need not be aligned for the
    // family's own structure.
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        out.family = IpAddress::Family::V4;
        std::memcpy(out.bytes.data(), &v4.sin_addr, 4);
        // sin_port is in network order; IpAddress keeps the port in host order.
        out.port = ntohs(v4.sin_port);
        return out;
    }
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        out.family = IpAddress::Family::V6;
        std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
        out.port = ntohs(v6.sin6_port);
        return out;
    }
    return std::nullopt;
}

namespace {

bool is_ipv4_mapped(const IpAddress& address) {
    const auto& b = address.bytes;
    return address.family == IpAddress::Family::V6 &&
           std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
}

// The address the kernel connects to: an IPv4-mapped IPv6 address as its IPv4
// address, with the port; any other address as it is.
IpAddress connected_address(const IpAddress& address) {
    if (!is_ipv4_mapped(address)) return address;
    // A default IpAddress is V4 with zeroed bytes, so bytes 4..15 stay zero and the result equals
    // one read from an AF_INET address.
    IpAddress v4;
    std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
    v4.port = address.port;
    return v4;
}

constexpr std::string_view LINK_RULE_REASON = "a document from a link may not fetch from this machine or its local link";

AddressScope ipv4_scope(const std::uint8_t* a) {
    if (a[0] == 127) return AddressScope::Loopback;
    if (a[0] == 169 && a[1] == 254) return AddressScope::LinkLocal;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return AddressScope::Unspecified;
    return AddressScope::Other;
}

}  // namespace

AddressScope address_scope(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.family == IpAddress::Family::V4) return ipv4_scope(b.data());
    const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
    };
    if (is_ipv4_mapped(address)) return ipv4_scope(b.data() + 12);
    if (zero(0, 15) && b[15] == 1) return AddressScope::Loopback;
    if (zero(0, 16)) return AddressScope::Unspecified;
    // fe80::/10: byte 0 is 0xFE and the top two bits of byte 1 are 10, so fe80:: up to febf:: all
    // match.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
    return AddressScope::Other;
}

std::string_view scope_name(AddressScope scope) {
    switch (scope) {
        case AddressScope::Loopback: return "loopback";
        case AddressScope::LinkLocal: return "link-local";
        case AddressScope::Unspecified: return "unspecified";
        case AddressScope::Other: return "other";
    }
    // Reached only for a value outside the four enumerators.
    return "other";
}

std::string to_string(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    // "?" when inet_ntop fails, so a refusal line is still written.
    if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return "?";
    return text;
}

std::expected<std::vector<IpAddress>, std::string> own_addresses() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) {
        return std::unexpected("this machine's addresses could not be read: " + to_string(last_os_error()));
    }
    // Frees the list on every return after getifaddrs succeeds.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(first, freeifaddrs);
    std::vector<IpAddress> own;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const sa_family_t family = entry->ifa_addr->sa_family;
        // getifaddrs gives no length, so the family's own structure size is taken.
        const std::size_t length = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
        if (length == 0) continue;  // link-layer and other families
        if (auto address = ip_address_from(entry->ifa_addr, length)) {
            address->port = 0;
            own.push_back(*address);
        }
    }
    return own;
}

bool is_own_address(const IpAddress& address, std::span<const IpAddress> own) {
    const IpAddress wanted = connected_address(address);
    // A V4 address compares only its first 4 bytes; family must match as well.
    const std::size_t length = wanted.family == IpAddress::Family::V4 ? 4 : 16;
    return std::ranges::any_of(own, [&](const IpAddress& mine) {
        const IpAddress candidate = connected_address(mine);
        return candidate.family == wanted.family &&
               std::equal(wanted.bytes.begin(), wanted.bytes.begin() + length, candidate.bytes.begin());
    });
}

namespace {

std::optional<std::string> scope_refusal(const IpAddress& address) {
    const AddressScope scope = address_scope(address);
    if (scope == AddressScope::Other) return std::nullopt;
    // "an unspecified address", but "a loopback" and "a link-local address".
    const std::string_view article = scope == AddressScope::Unspecified ? "an " : "a ";
    return "refused to connect to " + to_string(address) + ", " + std::string(article) + std::string(scope_name(scope)) +
           " address: " + std::string(LINK_RULE_REASON);
}

}  // namespace

std::optional<std::string> local_address_refusal(const IpAddress& address, std::span<const IpAddress> own) {
    if (auto refusal = scope_refusal(address)) return refusal;
    if (!is_own_address(address, own)) return std::nullopt;
    return "refused to connect to " + to_string(address) + ", an address of this machine: " + std::string(LINK_RULE_REASON);
}

std::optional<std::string> refuse_local_addresses(const IpAddress& address) {
    // Judged by scope before the interfaces are read, so loopback, link-local and unspecified
    // addresses are refused even when reading them fails; every other address is refused on that
    // failure.
    if (auto refusal = scope_refusal(address)) return refusal;
    const auto own = own_addresses();
    if (!own) return "refused to connect to " + to_string(address) + ": " + own.error();
    return local_address_refusal(address, *own);
}

}  // namespace kelvanto
