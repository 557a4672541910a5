#pragma once
// The addresses an image download connects to, and the rule for documents that
// came from a link. Any web page can hand the desktop a link, and the print-only
// window fetches the link's images as soon as it opens; such a document must not
// make this machine send requests to its own services (loopback, and the
// unspecified address, which reaches this machine too) or to the local link
// (link-local addresses: cloud metadata services, devices on the segment).
// Downloads apply the rule to every connection, the first and each one after a
// redirect, with the address actually connected to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace kelvanto {

// An IPv4 or IPv6 address with its port, bytes in network order.
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
    std::uint16_t port = 0;
    bool operator==(const IpAddress&) const = default;
};

// The address of an AF_INET or AF_INET6 socket address of `length` bytes; none
// for another family or a length too short for its family.
std::optional<IpAddress> ip_address_from(const sockaddr* address, std::size_t length);

enum class AddressScope : std::uint8_t {
    Loopback,     // 127.0.0.0/8, ::1
    LinkLocal,    // 169.254.0.0/16, fe80::/10
    Unspecified,  // 0.0.0.0, ::
    Other,
};

// The scope of an address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) has the
// scope of its IPv4 address, since the kernel connects to that one.
AddressScope address_scope(const IpAddress& address);

// "loopback", "link-local", "unspecified" or "other".
std::string_view scope_name(AddressScope scope);

// The address without its port, as inet_ntop writes it: "127.0.0.1", "fe80::1",
// "::ffff:127.0.0.1".
std::string to_string(const IpAddress& address);

// Decides before a connection is made whether it may be: none when it may,
// else why not (one line).
using ConnectRule = std::function<std::optional<std::string>(const IpAddress&)>;

// The rule of documents from links: loopback, link-local and unspecified
// addresses are refused with "refused to connect to {address}, a {scope}
// address: a document from a link may not fetch from loopback, link-local or
// unspecified addresses" ("an unspecified address"); every other address may
// be connected to.
std::optional<std::string> refuse_local_addresses(const IpAddress& address);

}  // namespace kelvanto
