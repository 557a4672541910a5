#include "image/address_rule.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kelvanto {

std::optional<IpAddress> ip_address_from(const sockaddr* address, std::size_t length) {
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
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return ipv4_scope(b.data() + 12);
    if (zero(0, 15) && b[15] == 1) return AddressScope::Loopback;
    if (zero(0, 16)) return AddressScope::Unspecified;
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
    return "other";
}

std::string to_string(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return "?";
    return text;
}

std::optional<std::string> refuse_local_addresses(const IpAddress& address) {
    const AddressScope scope = address_scope(address);
    if (scope == AddressScope::Other) return std::nullopt;
    const std::string_view article = scope == AddressScope::Unspecified ? "an " : "a ";
    return "refused to connect to " + to_string(address) + ", " + std::string(article) + std::string(scope_name(scope)) +
           " address: a document from a link may not fetch from loopback, link-local or unspecified addresses";
}

}  // namespace kelvanto
