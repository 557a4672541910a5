// The addresses a download connects to and the rule for documents from links.
// Nothing here connects anywhere: addresses are built from their text, so the
// link-local and unspecified rules are checked without any traffic.
#include "image/address_rule.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace kelvanto {
namespace {

// The socket address of an IPv4 or IPv6 text, as a connection would be given it.
struct SocketAddress {
    sockaddr_storage storage{};
    std::size_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress socket_address(const std::string& text, std::uint16_t port) {
    SocketAddress out;
    if (text.find(':') == std::string::npos) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
    }
    return out;
}

IpAddress address_of(const std::string& text) {
    const SocketAddress sa = socket_address(text, 80);
    const auto address = ip_address_from(sa.get(), sa.length);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(IpAddress{});
}

TEST(AddressRule, ScopesOfIpv4AndIpv6Addresses) {
    struct Case {
        const char* text;
        AddressScope scope;
    };
    const Case cases[] = {
        {"127.0.0.1", AddressScope::Loopback},
        {"127.255.255.254", AddressScope::Loopback},
        {"126.255.255.255", AddressScope::Other},
        {"128.0.0.1", AddressScope::Other},
        {"169.254.169.254", AddressScope::LinkLocal},  // the cloud metadata service
        {"169.254.0.0", AddressScope::LinkLocal},
        {"169.253.255.255", AddressScope::Other},
        {"169.255.0.1", AddressScope::Other},
        {"0.0.0.0", AddressScope::Unspecified},
        {"0.0.0.1", AddressScope::Other},
        {"10.0.0.1", AddressScope::Other},  // private networks are not refused
        {"192.168.1.10", AddressScope::Other},
        {"203.0.113.7", AddressScope::Other},
        {"::1", AddressScope::Loopback},
        {"::", AddressScope::Unspecified},
        {"::2", AddressScope::Other},
        {"fe80::1", AddressScope::LinkLocal},
        {"febf:ffff::1", AddressScope::LinkLocal},  // the last of fe80::/10
        {"fec0::1", AddressScope::Other},
        {"fe7f::1", AddressScope::Other},
        {"2001:db8::1", AddressScope::Other},
        // IPv4-mapped: the kernel connects to the IPv4 address.
        {"::ffff:127.0.0.1", AddressScope::Loopback},
        {"::ffff:169.254.169.254", AddressScope::LinkLocal},
        {"::ffff:0.0.0.0", AddressScope::Unspecified},
        {"::ffff:203.0.113.7", AddressScope::Other},
        {"::fffe:127.0.0.1", AddressScope::Other},
        {"1::ffff:127.0.0.1", AddressScope::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_scope(address_of(c.text)), c.scope) << c.text;
    }
}

TEST(AddressRule, SocketAddressesOfOtherFamiliesOrTooShortAreNone) {
    const SocketAddress v4 = socket_address("127.0.0.1", 8080);
    const auto read = ip_address_from(v4.get(), v4.length);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->family, IpAddress::Family::V4);
    EXPECT_EQ(read->port, 8080);
    EXPECT_EQ(to_string(*read), "127.0.0.1");
    const SocketAddress v6 = socket_address("fe80::1", 443);
    const auto read6 = ip_address_from(v6.get(), v6.length);
    ASSERT_TRUE(read6.has_value());
    EXPECT_EQ(read6->port, 443);
    EXPECT_EQ(to_string(*read6), "fe80::1");

    EXPECT_FALSE(ip_address_from(v4.get(), v4.length - 1).has_value());
    EXPECT_FALSE(ip_address_from(v6.get(), v6.length - 1).has_value());
    EXPECT_FALSE(ip_address_from(nullptr, 0).has_value());
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(ip_address_from(reinterpret_cast<const sockaddr*>(&local), sizeof local).has_value());
}

TEST(AddressRule, LinkDocumentsAreRefusedLocalAddressesOnly) {
    const std::string why = " address: a document from a link may not fetch from loopback, link-local or unspecified addresses";
    EXPECT_EQ(refuse_local_addresses(address_of("127.0.0.1")), "refused to connect to 127.0.0.1, a loopback" + why);
    EXPECT_EQ(refuse_local_addresses(address_of("169.254.169.254")),
              "refused to connect to 169.254.169.254, a link-local" + why);
    EXPECT_EQ(refuse_local_addresses(address_of("fe80::1")), "refused to connect to fe80::1, a link-local" + why);
    EXPECT_EQ(refuse_local_addresses(address_of("::ffff:127.0.0.1")),
              "refused to connect to ::ffff:127.0.0.1, a loopback" + why);
    EXPECT_EQ(refuse_local_addresses(address_of("::")), "refused to connect to ::, an unspecified" + why);
    EXPECT_EQ(refuse_local_addresses(address_of("203.0.113.7")), std::nullopt);
    EXPECT_EQ(refuse_local_addresses(address_of("192.168.1.10")), std::nullopt);
    EXPECT_EQ(refuse_local_addresses(address_of("2001:db8::1")), std::nullopt);
}

}  // namespace
}  // namespace kelvanto
