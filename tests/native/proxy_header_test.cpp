/*
 * Checks parse_proxy_header() on PROXY protocol headers, the v1 text line and the v2 binary form.
 * The parser gets the buffer from its first byte on every call and answers done, invalid or need
 * more, so a caller reads on and calls again with a longer prefix. A table gives the outcome for
 * each complete input, and the tests require the same outcome however the bytes were divided into
 * reads.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A negative `length` writes the body's real size into the header; any other value is written as
// given, whatever the body holds.
std::string v2(unsigned char ver_cmd, unsigned char fam, const std::string &body, int length = -1) {
    // The count is needed because the signature contains a zero byte, at which a plain C string
    // would end.
    const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
    const auto n = static_cast<unsigned>(length < 0 ? static_cast<int>(body.size()) : length);
    std::string h = sig;
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(fam);
    // The length goes out high byte first: a body of 520 bytes is written as 2, then 8.
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xff);
    return h + body;
}

// The explicit 12 keeps the zero bytes. The size matters as well: the same body cut to 11 bytes is
// refused for this family.
const std::string kInet4 = std::string("\xc0\x00\x02\x05\x0a\x00\x00\x01\x12\x34\x00\x50", 12);
// The pieces add up to 36 bytes, which after the 16 bytes of fixed header make the 52 that the
// tcp6 case consumes.
const std::string kInet6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                           std::string("\xfd", 1) + std::string(14, '\0') + "\x01" +
                           std::string("\x12\x34\x00\x50", 4);

// `consumed` and `client` are compared only for kDone.
struct Case {
    const char *name;
    std::string bytes;  // the header, then what follows it
    ProxyParse result;  // of the whole
    // Counts the header alone, so "GET" after a 39-byte line still gives 39.
    ssize consumed;
    std::string client;  // empty: none named
};

// Defined ahead of kCases, which copies it while being initialized.
const std::string kLine4 = "PROXY TCP4 192.0.2.5 10.0.0.1 4660 80\r\n";

// Two bounds are tested from both sides. In v1, 14 bytes of prefix, 91 of filler and the 2 of the
// line end make 107, the longest line taken; one more is invalid. In v2, 16 + 12 + 508 = 536 is
// taken and 537 is not. Local, unspecified, UDP and unix headers are done without a client, yet
// their whole body is consumed, as in 16 + 216 = 232.
const std::vector<Case> kCases = {
    {"v1 tcp4", kLine4 + "GET", ProxyParse::kDone, 39, "192.0.2.5"},
    {"v1 tcp6", "PROXY TCP6 2001:db8::5 fd00::1 65535 0\r\n", ProxyParse::kDone, 40, "2001:db8::5"},
    {"v1 unknown", "PROXY UNKNOWN\r\n", ProxyParse::kDone, 15, ""},
    {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ProxyParse::kDone, 35,
     ""},
    {"v1 longest line", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", ProxyParse::kDone, 107,
     ""},
    {"v1 line over 107", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", ProxyParse::kInvalid, 0,
     ""},
    {"v1 no CR", "PROXY TCP4 192.0.2.5 10.0.0.1 4660 80\n", ProxyParse::kInvalid, 0, ""},
    {"v1 tcp4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 tcp6 with IPv4", "PROXY TCP6 192.0.2.5 10.0.0.1 1 2\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 port too large", "PROXY TCP4 192.0.2.5 10.0.0.1 65536 80\r\n", ProxyParse::kInvalid, 0,
     ""},
    {"v1 port leading zero", "PROXY TCP4 192.0.2.5 10.0.0.1 080 80\r\n", ProxyParse::kInvalid, 0,
     ""},
    {"v1 two spaces", "PROXY TCP4  192.0.2.5 10.0.0.1 1 80\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 missing port", "PROXY TCP4 192.0.2.5 10.0.0.1 1\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 trailing space", "PROXY TCP4 192.0.2.5 10.0.0.1 1 80 \r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 bad address", "PROXY TCP4 192.0.2.256 10.0.0.1 1 80\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 unknown protocol", "PROXY UDP4 192.0.2.5 10.0.0.1 1 80\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 lowercase", "proxy TCP4 192.0.2.5 10.0.0.1 1 80\r\n", ProxyParse::kInvalid, 0, ""},
    {"v1 CR inside", "PROXY UNKNOWN \r \r\n", ProxyParse::kInvalid, 0, ""},
    {"a plain request", "GET / HTTP/1.1\r\n\r\n", ProxyParse::kInvalid, 0, ""},
    {"v2 proxy tcp4", v2(0x21, 0x11, kInet4) + "GET", ProxyParse::kDone, 28, "192.0.2.5"},
    {"v2 proxy tcp6", v2(0x21, 0x21, kInet6), ProxyParse::kDone, 52, "2001:db8::5"},
    {"v2 with TLVs skipped", v2(0x21, 0x11, kInet4 + std::string("\x04\x00\x01x", 4)),
     ProxyParse::kDone, 32, "192.0.2.5"},
    {"v2 local", v2(0x20, 0x00, ""), ProxyParse::kDone, 16, ""},
    {"v2 local with addresses", v2(0x20, 0x11, kInet4), ProxyParse::kDone, 28, ""},
    {"v2 unspecified family", v2(0x21, 0x00, "ab"), ProxyParse::kDone, 18, ""},
    {"v2 udp4", v2(0x21, 0x12, kInet4), ProxyParse::kDone, 28, ""},
    {"v2 unix", v2(0x21, 0x31, std::string(216, '\0')), ProxyParse::kDone, 232, ""},
    {"v2 longest", v2(0x21, 0x11, kInet4 + std::string(508, '\0')), ProxyParse::kDone, 536,
     "192.0.2.5"},
    {"v2 over the bound", v2(0x21, 0x11, kInet4 + std::string(509, '\0')), ProxyParse::kInvalid, 0,
     ""},
    {"v2 short for its family", v2(0x21, 0x11, kInet4.substr(0, 11)), ProxyParse::kInvalid, 0, ""},
    {"v2 version 1", v2(0x11, 0x11, kInet4), ProxyParse::kInvalid, 0, ""},
    {"v2 command 2", v2(0x22, 0x11, kInet4), ProxyParse::kInvalid, 0, ""},
    {"v2 family 4", v2(0x21, 0x41, kInet4), ProxyParse::kInvalid, 0, ""},
    {"v2 protocol 3", v2(0x21, 0x13, kInet4), ProxyParse::kInvalid, 0, ""},
    {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIZ\n", 12) + "\x21\x11", ProxyParse::kInvalid,
     0, ""},
};

// Feeds `bytes` growing by `step`, as reads would deliver them, and answers
// the first outcome that is not kNeedMore (kNeedMore when none is).
ProxyParse fed_in_steps(const std::string &bytes, size_t first, size_t step, ProxyHeader *h) {
    // The loop has no condition of its own: it ends because `have` reaches the full size, which
    // needs a `step` of at least 1.
    for (size_t n = first;; n += step) {
        const size_t have = n < bytes.size() ? n : bytes.size();
        const ProxyParse r = parse_proxy_header(bytes.data(), static_cast<ssize>(have), h);
        // An outcome on a prefix is taken as final. An invalid header may be refused early, but a
        // valid one must never be.
        if (r != ProxyParse::kNeedMore || have == bytes.size()) {
            return r;
        }
    }
}

TEST(ProxyHeader, OneOutcomeWhateverTheReadBoundaries) {
    for (const Case &c : kCases) {
        ProxyHeader whole{};
        // Asserted, not just expected: the checks below would mean little if the whole input
        // already gave another result.
        ASSERT_EQ(parse_proxy_header(c.bytes.data(), static_cast<ssize>(c.bytes.size()), &whole),
                  c.result)
            << c.name;
        if (c.result == ProxyParse::kDone) {
            EXPECT_EQ(whole.consumed, c.consumed) << c.name;
            EXPECT_EQ(whole.has_client, !c.client.empty()) << c.name;
            // The text is built from client_len, without counting on a terminator. With no client
            // the length must be 0.
            EXPECT_EQ(std::string(whole.client, static_cast<size_t>(whole.client_len)), c.client)
                << c.name;
        }
        // Byte by byte, and a first read of every length then the rest.
        ProxyHeader h{};
        EXPECT_EQ(fed_in_steps(c.bytes, 1, 1, &h), c.result) << c.name << " byte by byte";
        // Runs up to one byte short of the whole, so both reads have something in them. If the
        // first already holds the full header, its answer stands: the 42 bytes of "v1 tcp4" split
        // at 39 are done without a second call.
        for (size_t split = 1; split < c.bytes.size(); split++) {
            // Both calls share `s`, so whatever the first leaves in it must not disturb the
            // second.
            ProxyHeader s{};
            const ProxyParse first =
                parse_proxy_header(c.bytes.data(), static_cast<ssize>(split), &s);
            const ProxyParse r =
                first != ProxyParse::kNeedMore
                    ? first
                    : parse_proxy_header(c.bytes.data(), static_cast<ssize>(c.bytes.size()), &s);
            EXPECT_EQ(r, c.result) << c.name << " split at " << split;
            if (r == ProxyParse::kDone) {
                EXPECT_EQ(s.consumed, c.consumed) << c.name << " split at " << split;
            }
        }
    }
}

TEST(ProxyHeader, PrefixesWaitAndNothingIsNeeded) {
    ProxyHeader h{};
    EXPECT_EQ(parse_proxy_header("", 0, &h), ProxyParse::kNeedMore);
    EXPECT_EQ(parse_proxy_header("PRO", 3, &h), ProxyParse::kNeedMore);
    EXPECT_EQ(parse_proxy_header("PROXY TCP4 1", 12, &h), ProxyParse::kNeedMore);
    // Refused at the fifth byte, where a Y was due, without waiting for a line end.
    EXPECT_EQ(parse_proxy_header("PROX ", 5, &h), ProxyParse::kInvalid);
    EXPECT_EQ(parse_proxy_header("\r\n\r\n", 4, &h), ProxyParse::kNeedMore);
    // The fourth byte departs from the v2 signature; the line before shows the matching prefix
    // still waiting.
    EXPECT_EQ(parse_proxy_header("\r\n\r\r", 4, &h), ProxyParse::kInvalid);
    // A v1 line still without its end at 107 bytes can never end in time.
    const std::string open = "PROXY UNKNOWN " + std::string(93, 'x');
    // `open` is 14 + 93 = 107 bytes with no line end in it, so these two calls sit on either side
    // of the bound: at 106 the parser still waits, at 107 it gives up.
    EXPECT_EQ(parse_proxy_header(open.data(), 106, &h), ProxyParse::kNeedMore);
    EXPECT_EQ(parse_proxy_header(open.data(), 107, &h), ProxyParse::kInvalid);
}

}  // namespace
