// The addresses a download connects to and the rule for documents from links.
// Nothing here connects anywhere: addresses are built from their text, so the
// link-local and unspecified rules are checked without any traffic.
#include "image/address_rule.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
        // The family struct is copied into the zeroed storage. length is set to that struct's
        // size, which is what ip_address_from is later given to check against.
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

// The port 80 plays no part in the scope or refusal rules. A text that does not read records a
// failure and yields a default IpAddress, so the calling loop keeps going.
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

// A read keeps the family, the port and the text. A length one byte short of the family's struct
// yields nothing, and so do a null pointer with length 0 and an AF_UNIX address.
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

// This is the tail shared by every refusal message below, so the cases compare whole strings.
const std::string why = "a document from a link may not fetch from this machine or its local link";

TEST(AddressRule, LinkDocumentsAreRefusedThisMachineAndTheLocalLinkOnly) {
    // A machine on private networks: its own addresses are refused, its
    // neighbours there are not.
    const std::vector<IpAddress> own = {address_of("127.0.0.1"), address_of("::1"), address_of("192.168.1.5"),
                                        address_of("10.0.0.7"), address_of("172.16.4.2"), address_of("fd00::5"),
                                        address_of("2001:db8::42"), address_of("fe80::1")};
    struct Case {
        const char* text;
        std::optional<std::string> refusal;  // none: allowed
    };
    const auto refused = [](std::string address, std::string kind) {
        return std::optional<std::string>("refused to connect to " + address + ", " + kind + " address: " + why);
    };
    const auto mine = [](std::string address) {
        return std::optional<std::string>("refused to connect to " + address + ", an address of this machine: " + why);
    };
    const Case cases[] = {
        {"127.0.0.1", refused("127.0.0.1", "a loopback")},
        {"127.45.6.7", refused("127.45.6.7", "a loopback")},  // loopback, though not on an interface
        {"169.254.169.254", refused("169.254.169.254", "a link-local")},
        {"fe80::1", refused("fe80::1", "a link-local")},
        {"fe80::2", refused("fe80::2", "a link-local")},
        {"::ffff:127.0.0.1", refused("::ffff:127.0.0.1", "a loopback")},
        {"::", refused("::", "an unspecified")},
        {"0.0.0.0", refused("0.0.0.0", "an unspecified")},
        {"192.168.1.5", mine("192.168.1.5")},
        {"::ffff:192.168.1.5", mine("::ffff:192.168.1.5")},
        {"10.0.0.7", mine("10.0.0.7")},
        {"172.16.4.2", mine("172.16.4.2")},
        {"fd00::5", mine("fd00::5")},
        {"2001:db8::42", mine("2001:db8::42")},
        {"192.168.1.6", std::nullopt},  // a neighbour on the same private network
        {"10.0.0.8", std::nullopt},
        {"172.31.255.254", std::nullopt},
        {"fd00::6", std::nullopt},
        {"::ffff:10.0.0.8", std::nullopt},
        {"203.0.113.7", std::nullopt},
        {"2001:db8::1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_address_refusal(address_of(c.text), own), c.refusal) << c.text;
    }
    // The port plays no part.
    IpAddress other_port = address_of("192.168.1.5");
    other_port.port = 8443;
    EXPECT_TRUE(is_own_address(other_port, own));
    EXPECT_FALSE(is_own_address(address_of("192.168.1.5"), {}));
}

// Every address of this machine's interfaces, as getifaddrs lists them here,
// is refused under the link rule, also IPv4-mapped; the next address beside
// each, when it is not the machine's own, is not.
TEST(AddressRule, TheRuleRefusesEveryAddressOfThisMachinesInterfaces) {
    // The kernel's list is read on its own, apart from own_addresses, so the two are checked
    // against each other. Entries with no address are skipped, and so are families other than IPv4
    // and IPv6. The length passed is chosen by family.
    ifaddrs* first = nullptr;
    ASSERT_EQ(getifaddrs(&first), 0);
    std::vector<IpAddress> listed;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const auto address = ip_address_from(entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        ASSERT_TRUE(address.has_value()) << entry->ifa_name;
        listed.push_back(*address);
    }
    // listed holds IpAddress values, so the kernel's list can be freed before the checks.
    freeifaddrs(first);
    ASSERT_FALSE(listed.empty());  // loopback at least

    // refuse_local_addresses is given no list, unlike local_address_refusal. It is checked only by
    // its message prefix, because an interface address may be refused as loopback, as link-local
    // or as the machine's own.
    const auto own = own_addresses();
    ASSERT_TRUE(own.has_value()) << own.error();
    for (const IpAddress& address : listed) {
        const std::string text = to_string(address);
        SCOPED_TRACE(text);
        EXPECT_TRUE(is_own_address(address, *own));
        const auto refusal = refuse_local_addresses(address);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_TRUE(refusal->starts_with("refused to connect to " + text + ", ")) << *refusal;
        if (address.family == IpAddress::Family::V4) {
            IpAddress mapped;
            mapped.family = IpAddress::Family::V6;
            mapped.bytes[10] = mapped.bytes[11] = 0xFF;
            std::copy_n(address.bytes.begin(), 4, mapped.bytes.begin() + 12);
            EXPECT_TRUE(refuse_local_addresses(mapped).has_value()) << to_string(mapped);
        }
        IpAddress beside = address;
        beside.bytes[address.family == IpAddress::Family::V4 ? 3 : 15] ^= 1;
        if (address_scope(beside) == AddressScope::Other && !is_own_address(beside, *own)) {
            EXPECT_EQ(refuse_local_addresses(beside), std::nullopt) << to_string(beside);
        }
    }
}

}  // namespace
}  // namespace kelvanto
