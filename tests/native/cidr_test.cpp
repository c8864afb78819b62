/*
 * These tests check how address and network texts are read and how an address is matched against
 * networks. Addresses of both families are held in 16 bytes with a flag for IPv4, and an
 * IPv4-mapped IPv6 text becomes the plain IPv4 address. A network must be written without host
 * bits, and its prefix is counted within its own family. Matching compares the family first and
 * then the leading prefix bits, for one network or a list.
 */
#include "net/cidr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads an address that must be valid. A bad one is reported with its text and the test goes on.
IpAddress ip(const std::string &s) {
    IpAddress a{};
    EXPECT_TRUE(parse_ip_address(s.data(), static_cast<ssize>(s.size()), &a)) << s;
    return a;
}

TEST(IpAddress, ReadsBareAddressesOnly) {
    struct Case {
        std::string text;
        bool ok;
        bool v4;
    };
    const std::vector<Case> cases = {
        {"10.0.0.7", true, true},
        {"0.0.0.0", true, true},
        {"255.255.255.255", true, true},
        {"::1", true, false},
        {"2001:db8::7", true, false},
        {"::ffff:192.0.2.1", true, true},  // mapped: read as IPv4
        {"::192.0.2.1", true, false},
        {"256.0.0.1", false, false},
        {"010.0.0.1", false, false},
        {"10.0.0", false, false},
        {"10.0.0.1 ", false, false},
        {" 10.0.0.1", false, false},
        {"10.0.0.1:80", false, false},
        {"[::1]", false, false},
        {"::1%eth0", false, false},
        {"unknown", false, false},
        {"", false, false},
        {std::string("10.0.0.1\0", 9), false, false},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {std::string(46, '1'), false, false},
    };
    for (const Case &c : cases) {
        IpAddress a{};
        EXPECT_EQ(parse_ip_address(c.text.data(), static_cast<ssize>(c.text.size()), &a), c.ok)
            << c.text;
        // The family means something only after a successful parse.
        if (c.ok) {
            EXPECT_EQ(a.v4, c.v4) << c.text;
        }
    }
    // Both spellings must give the same 16 bytes, or a dual-stack peer would miss an IPv4 network.
    const IpAddress mapped = ip("::ffff:192.0.2.1");
    const IpAddress plain = ip("192.0.2.1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mapped.bytes), 16),
              std::string(reinterpret_cast<const char *>(plain.bytes), 16));
}

TEST(IpAddress, PeerTextMayCarryAZone) {
    const std::string text = "fe80::1%eth0";
    IpAddress a{};
    EXPECT_TRUE(parse_peer_address(text.data(), static_cast<ssize>(text.size()), &a));
    EXPECT_FALSE(a.v4);
    // Dropping the zone leaves an empty text, which is no address.
    EXPECT_FALSE(parse_peer_address("%eth0", 5, &a));
}

TEST(Cidr, ParsesNetworks) {
    struct Case {
        std::string text;
        CidrError error;
        int prefix;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", CidrError::kOk, 8},
        {"10.0.0.7", CidrError::kOk, 32},
        {"0.0.0.0/0", CidrError::kOk, 0},
        {"192.0.2.128/25", CidrError::kOk, 25},
        {"fd00::/8", CidrError::kOk, 8},
        {"::1", CidrError::kOk, 128},
        {"::/0", CidrError::kOk, 0},
        {"::ffff:10.0.0.0/104", CidrError::kOk, 8},  // mapped: the IPv4 network
        {"::ffff:10.0.0.0/95", CidrError::kAddress, 0},
        {"10.0.0.1/8", CidrError::kHostBits, 0},
        {"fd00::1/8", CidrError::kHostBits, 0},
        {"10.0.0.0/33", CidrError::kPrefix, 0},
        {"::/129", CidrError::kPrefix, 0},
        {"10.0.0.0/", CidrError::kPrefix, 0},
        {"10.0.0.0/08", CidrError::kPrefix, 0},
        {"10.0.0.0/+8", CidrError::kPrefix, 0},
        {"10.0.0.0/8/8", CidrError::kPrefix, 0},
        {"10.0.0.0/1000", CidrError::kPrefix, 0},
        {"/8", CidrError::kAddress, 0},
        {"", CidrError::kAddress, 0},
        {"example.com/8", CidrError::kAddress, 0},
    };
    for (const Case &c : cases) {
        Cidr n{};
        EXPECT_EQ(parse_cidr(c.text.data(), static_cast<ssize>(c.text.size()), &n), c.error)
            << c.text;
        if (c.error == CidrError::kOk) {
            EXPECT_EQ(n.prefix, c.prefix) << c.text;
        }
    }
}

Cidr net(const std::string &s) {
    Cidr n{};
    EXPECT_EQ(parse_cidr(s.data(), static_cast<ssize>(s.size()), &n), CidrError::kOk) << s;
    return n;
}

TEST(Cidr, Contains) {
    struct Case {
        std::string network;
        std::string address;
        bool inside;
    };
    // Prefixes that end inside a byte are the delicate ones. Under /25 the last byte is split at
    // 128, so 127 falls outside and 255 inside. Under /33 the top bit of the third group decides,
    // so 7fff is inside and 8000 is not.
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"192.0.2.128/25", "192.0.2.128", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"192.0.2.128/25", "192.0.2.255", true},
        {"10.0.0.7", "10.0.0.7", true},
        {"10.0.0.7", "10.0.0.8", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // families never mix
        {"::/0", "10.0.0.1", false},
        {"::/0", "2001:db8::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe00::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack socket's peer
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cidr_contains(net(c.network), ip(c.address)), c.inside)
            << c.network << " " << c.address;
    }
    // One match anywhere in the list is enough, and the two families may be mixed in it.
    const Cidr list[] = {net("10.0.0.0/8"), net("fd00::/8")};
    EXPECT_TRUE(cidr_list_contains(list, 2, ip("fd00::2")));
    EXPECT_TRUE(cidr_list_contains(list, 2, ip("10.9.9.9")));
    EXPECT_FALSE(cidr_list_contains(list, 2, ip("192.0.2.1")));
    // An empty list contains no address, even one that its first entry would match.
    EXPECT_FALSE(cidr_list_contains(list, 0, ip("10.9.9.9")));
}

}  // namespace
