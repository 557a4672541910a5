#pragma once
// The addresses an image download connects to, and the rule for documents that
// came from a link. Any web page can hand the desktop a link, and the print-only
// window fetches the link's images as soon as it opens, so such a document could
// make this machine send requests on the page's behalf. It must not reach:
// - this machine's own services, which often trust whoever connects from the
//   machine itself: loopback (127.0.0.0/8, ::1), the unspecified address
//   (0.0.0.0, ::), which reaches this machine too, and every address of one of
//   this machine's interfaces (a service bound to all interfaces answers on the
//   machine's LAN address as it does on loopback);
// - the local link (169.254.0.0/16, fe80::/10): cloud metadata services, devices
//   on the segment that assume only their neighbours can talk to them.
// Private ranges (10/8, 172.16/12, 192.168/16, fc00::/7) stay allowed, unless the
// address is this machine's own: a shop's web application often serves its logo
// from a server on its own network, which the link's document is meant to print.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged as its IPv4 address,
// which the kernel connects to. Downloads apply the rule to every connection, the
// first and each one after a redirect, with the address actually connected to,
// at the moment of connecting (so a name that resolves otherwise by then, or an
// interface address added since, is judged as it stands).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The addresses of this machine's interfaces as the system lists them now
// (getifaddrs), IPv4 and IPv6, ports 0, interfaces that are down included. Error:
// "this machine's addresses could not be read: {reason}".
std::expected<std::vector<IpAddress>, std::string> own_addresses();

// Whether `address` is one of `own`: the same family and bytes, ports aside; an
// IPv4-mapped IPv6 address is compared as its IPv4 address.
bool is_own_address(const IpAddress& address, std::span<const IpAddress> own);

// "loopback", "link-local", "unspecified" or "other".
std::string_view scope_name(AddressScope scope);

// The address without its port, as inet_ntop writes it: "127.0.0.1", "fe80::1",
// "::ffff:127.0.0.1".
std::string to_string(const IpAddress& address);

// Decides before a connection is made whether it may be: none when it may,
// else why not (one line).
using ConnectRule = std::function<std::optional<std::string>(const IpAddress&)>;

// Why a document from a link may not connect to `address`, given this machine's
// addresses `own`; none when it may. Loopback, link-local and unspecified
// addresses are refused with "refused to connect to {address}, a {scope}
// address: a document from a link may not fetch from this machine or its local
// link" ("an unspecified address"); one of `own` otherwise with "refused to
// connect to {address}, an address of this machine: a document from a link may
// not fetch from this machine or its local link". Every other address may be
// connected to, private ranges included.
std::optional<std::string> local_address_refusal(const IpAddress& address, std::span<const IpAddress> own);

// The rule of documents from links: local_address_refusal with this machine's
// addresses read at each call (own_addresses). When they cannot be read, any
// address not refused by its scope is refused with "refused to connect to
// {address}: {the reading's error}", since it may be one of them.
std::optional<std::string> refuse_local_addresses(const IpAddress& address);

}  // namespace kelvanto
