/*
 * Checks which address is taken as the client behind a row of proxies, and what the origin is then
 * told. Each table row goes through parse(), which builds a request head and the list of trusted
 * networks, then through resolve_real_client, whose client and keep_chain feed the identity given
 * to write_upstream_head. The complete head written is compared, so field order and spacing count
 * as well as the address. Heads and results refer to bytes held elsewhere, so the request text and
 * the peer string must outlive them.
 */
#include "http1/real_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http1/upstream_head.h"

namespace {

// In the table, addresses starting with 10. or fd00: count as proxies, also in IPv4-mapped form;
// the other valid addresses do not.
const std::vector<std::string> kTrusted = {"10.0.0.0/8", "fd00::/8"};

// The head stores offsets into request, so the two travel together and the text must not be edited
// after parsing.
struct Parsed {
    std::string request;
    std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
    std::vector<Cidr> trusted;
};

// Each line in fields must bring its own CR LF, since only the closing blank line is added here.
// An empty string gives a request with Host alone.
std::unique_ptr<Parsed> parse(const std::string &fields) {
    auto p = std::make_unique<Parsed>();
    p->request = "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    ssize scan_from = 0;
    ssize head_end = 0;
    const ssize len = static_cast<ssize>(p->request.size());
    EXPECT_EQ(find_request_head(p->request.data(), 0, len, &scan_from, &head_end),
              HeadSearch::kFound);
    EXPECT_EQ(parse_request_head(p->request.data(), 0, head_end, p->head.get()), HeadResult::kOk);
    for (const std::string &t : kTrusted) {
        Cidr n{};
        EXPECT_EQ(parse_cidr(t.data(), static_cast<ssize>(t.size()), &n), CidrError::kOk);
        p->trusted.push_back(n);
    }
    return p;
}

// The client, the kept chain and the head an origin receives, for each
// shape of peer and chain.
struct Case {
    const char *name;
    std::string peer;
    std::string fields;
    std::string client;  // as read
    // True when the received chain is passed on with the peer appended; false when the client
    // alone becomes the value.
    bool keep_chain;
    std::string xff;  // the x-forwarded-for value the origin sees
};

const std::vector<Case> kCases = {
    {"untrusted peer: chain replaced", "192.0.2.9", "X-Forwarded-For: 203.0.113.5\r\n", "192.0.2.9",
     false, "192.0.2.9"},
    {"trusted peer without a chain", "10.0.0.2", "", "10.0.0.2", false, "10.0.0.2"},
    {"trusted peer, one entry", "10.0.0.2", "X-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5", true,
     "203.0.113.5, 10.0.0.2"},
    {"trusted entries skipped from the right", "10.0.0.2",
     "X-Forwarded-For: 198.51.100.1, 203.0.113.5, 10.1.1.1 ,10.2.2.2\r\n", "203.0.113.5", true,
     "198.51.100.1, 203.0.113.5, 10.1.1.1 ,10.2.2.2, 10.0.0.2"},
    {"chain across field lines", "10.0.0.2",
     "x-forwarded-for: 198.51.100.1\r\nX-Keep: 1\r\nX-Forwarded-For: 10.3.3.3\r\n", "198.51.100.1",
     true, "198.51.100.1, 10.3.3.3, 10.0.0.2"},
    {"every entry trusted: the first", "10.0.0.2", "X-Forwarded-For: 10.9.9.9, 10.8.8.8\r\n",
     "10.9.9.9", true, "10.9.9.9, 10.8.8.8, 10.0.0.2"},
    {"IPv6 entries and peer", "fd00::2", "X-Forwarded-For: 2001:db8::5, fd00::3\r\n", "2001:db8::5",
     true, "2001:db8::5, fd00::3, fd00::2"},
    {"mapped peer of a dual-stack socket", "::ffff:10.0.0.2", "X-Forwarded-For: 203.0.113.5\r\n",
     "203.0.113.5", true, "203.0.113.5, ::ffff:10.0.0.2"},
    {"malformed entry before the client: peer", "10.0.0.2",
     "X-Forwarded-For: 203.0.113.5, unknown\r\n", "10.0.0.2", false, "10.0.0.2"},
    {"entry with a port: peer", "10.0.0.2", "X-Forwarded-For: 203.0.113.5:4711\r\n", "10.0.0.2",
     false, "10.0.0.2"},
    {"empty element: peer", "10.0.0.2", "X-Forwarded-For: 203.0.113.5,,10.1.1.1\r\n", "10.0.0.2",
     false, "10.0.0.2"},
    {"empty value: peer", "10.0.0.2", "X-Forwarded-For:\r\n", "10.0.0.2", false, "10.0.0.2"},
    {"malformed left of the client is never read", "10.0.0.2",
     "X-Forwarded-For: garbage, 203.0.113.5\r\n", "203.0.113.5", true,
     "garbage, 203.0.113.5, 10.0.0.2"},
    {"underscore spelling is no chain", "10.0.0.2", "X_Forwarded_For: 203.0.113.5\r\n", "10.0.0.2",
     false, "10.0.0.2"},
    {"unreadable peer: itself", "not-an-address", "X-Forwarded-For: 203.0.113.5\r\n",
     "not-an-address", false, "not-an-address"},
};

TEST(RealClient, ReadsTheClientBehindTrustedProxies) {
    for (const Case &c : kCases) {
        const auto p = parse(c.fields);
        const ByteSpan peer = {c.peer.data(), static_cast<ssize>(c.peer.size())};
        const RealClient r = resolve_real_client(p->request.data(), *p->head, p->trusted.data(),
                                                 static_cast<ssize>(p->trusted.size()), peer);
        // Stops the test on null, because building a string from a null pointer below would be
        // undefined.
        ASSERT_NE(r.client.data, nullptr) << c.name;
        EXPECT_EQ(std::string(r.client.data, static_cast<size_t>(r.client.len)), c.client)
            << c.name;
        EXPECT_EQ(r.keep_chain, c.keep_chain) << c.name;

        const std::string authority = "o:1";
        const std::string scheme = "http";
        const std::string via = "1.1 edge";
        const ForwardIdentity id = {authority.data(),
                                    static_cast<ssize>(authority.size()),
                                    scheme.data(),
                                    static_cast<ssize>(scheme.size()),
                                    via.data(),
                                    static_cast<ssize>(via.size()),
                                    r.client.data,
                                    r.client.len,
                                    r.keep_chain ? peer.data : nullptr,
                                    r.keep_chain ? peer.len : 0,
                                    {}};
        ByteBuffer out{};
        ASSERT_EQ(write_upstream_head(&out, p->request.data(), *p->head, id, 0, 0), 0);
        // Copied out before the buffer is freed, since the comparison comes later.
        const std::string got(out.data, static_cast<size_t>(out.len));
        buffer_free(&out);
        // A colon marks an IPv6 client, which is written in brackets inside the quotes, as in
        // for="[2001:db8::5]". The unreadable peer has no colon and is quoted as it stands.
        const bool v6 = c.client.find(':') != std::string::npos;
        // The row is picked by its name, so renaming it in the table breaks this line. It is the
        // one row with an unrelated field that must survive. The underscore spelling gets no entry
        // here, so that field must not reach the origin at all.
        const std::string keep =
            std::string(c.name) == "chain across field lines" ? "x-keep: 1\r\n" : "";
        const std::string expected = "GET / HTTP/1.1\r\nhost: o:1\r\n" + keep +
                                     "x-forwarded-for: " + c.xff +
                                     "\r\nx-forwarded-proto: http\r\nx-forwarded-host: a\r\n"
                                     "forwarded: for=\"" +
                                     (v6 ? "[" + c.client + "]" : c.client) +
                                     "\"; proto=http; host=\"a\"\r\nvia: 1.1 edge\r\n\r\n";
        EXPECT_EQ(got, expected) << c.name;
    }
}

TEST(RealClient, NoTrustedNetworksReadNoChain) {
    const auto p = parse("X-Forwarded-For: 203.0.113.5\r\n");
    // Eight characters long, matching the length written by hand in the call below; another
    // address needs that number changed too.
    const std::string peer = "10.0.0.2";
    const RealClient r =
        resolve_real_client(p->request.data(), *p->head, nullptr, 0, {peer.data(), 8});
    EXPECT_EQ(std::string(r.client.data, static_cast<size_t>(r.client.len)), peer);
    EXPECT_FALSE(r.keep_chain);
}

}  // namespace
