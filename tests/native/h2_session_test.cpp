/*
 * Runs h2::Session in memory against nghttp2's own client session, with no socket between them.
 * Tests queue work on the client, and exchange() carries its bytes into the server's receive(),
 * which reports requests, data, closes and pauses to callbacks that write them into an Owner. The
 * same exchange() then collects the server's output and feeds it to the client, whose callbacks
 * keep status, body and GOAWAY code. Nothing moves between the two ends until exchange() runs, so
 * a test answers a request after one exchange and looks at the client after the next.
 */
#include "h2_core/session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// What the server session told its owner.
struct Owner {
    // The first request of a client reads "1 GET /a end", as client stream ids are odd and start
    // at 1.
    std::vector<std::string> requests;  // "id method path end"
    std::string body;
    std::vector<std::int32_t> closed;
    // Counts only the calls that ask for a pause; a resume leaves it as it is.
    int pauses = 0;
};

// Keeps the two pseudo-fields in the order they arrive, so the recorded text relies on the client
// sending :method before :path, as get() does. The final " end" appears only when the request has
// no body to follow.
int owner_request(void *ctx, std::int32_t id, const h2::Field *fields, std::size_t n, bool end) {
    std::string r = std::to_string(id);
    for (std::size_t i = 0; i < n; i++) {
        if (fields[i].name == ":method" || fields[i].name == ":path") {
            r += " " + std::string(fields[i].value);
        }
    }
    static_cast<Owner *>(ctx)->requests.push_back(r + (end ? " end" : ""));
    return 0;
}

// Bodies of all streams run together in one string, with "|end" marking where a stream's data
// finished.
int owner_data(void *ctx, std::int32_t, const char *bytes, std::size_t n, bool end) {
    Owner *o = static_cast<Owner *>(ctx);
    o->body.append(bytes, n);
    if (end) {
        o->body += "|end";
    }
    return 0;
}

void owner_closed(void *ctx, std::int32_t id, std::uint32_t) {
    static_cast<Owner *>(ctx)->closed.push_back(id);
}

void owner_pause(void *ctx, std::int32_t, bool pause) {
    static_cast<Owner *>(ctx)->pauses += pause ? 1 : 0;
}

// A client made of nghttp2's own client session: what it received, per stream.
struct Client {
    nghttp2_session *session = nullptr;
    std::map<std::int32_t, std::string> status;
    std::map<std::int32_t, std::string> data;
    // A value no test expects from the peer, so that "no GOAWAY came" stays distinct from a GOAWAY
    // with code 0, which is NO_ERROR.
    std::uint32_t goaway = 0xffffffff;

    // The session keeps `this` as its user pointer and the callbacks write through it, so a Client
    // has to stay at one address for as long as its session lives.
    Client() {
        nghttp2_session_callbacks *cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name,
                   std::size_t namelen, const std::uint8_t *value, std::size_t valuelen,
                   std::uint8_t, void *user) {
                if (std::string(reinterpret_cast<const char *>(name), namelen) == ":status") {
                    static_cast<Client *>(user)->status[frame->hd.stream_id] =
                        std::string(reinterpret_cast<const char *>(value), valuelen);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session *, std::uint8_t, std::int32_t id, const std::uint8_t *d,
                   std::size_t len, void *user) {
                static_cast<Client *>(user)->data[id].append(reinterpret_cast<const char *>(d),
                                                             len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cb, [](nghttp2_session *, const nghttp2_frame *frame, void *user) {
                if (frame->hd.type == NGHTTP2_GOAWAY) {
                    static_cast<Client *>(user)->goaway = frame->goaway.error_code;
                }
                return 0;
            });
        nghttp2_session_client_new(&session, cb, this);
        // nghttp2 copies the callback table into the session, so the table can go at once.
        nghttp2_session_callbacks_del(cb);
        // HTTP/2 wants SETTINGS as the first frame after the client preface. Queuing it here puts
        // it ahead of whatever request a test submits; nghttp2 writes the preface itself.
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session); }

    // Only queues the request and returns its stream id; frames() produces the bytes. With no data
    // provider the HEADERS frame also ends the stream, which is why the owner records " end".
    std::int32_t get(const char *path) {
        const nghttp2_nv nva[] = {nv(":method", "GET"), nv(":scheme", "http"),
                                  nv(":authority", "a"), nv(":path", path)};
        return nghttp2_submit_request(session, nullptr, nva, 4, nullptr, nullptr);
    }
    // nghttp2_nv has non-const pointers, hence the casts; the library does not write through them.
    // With NGHTTP2_NV_FLAG_NONE it copies name and value on submit, so the strings need only live
    // until then.
    static nghttp2_nv nv(const char *n, const char *v) {
        return {reinterpret_cast<std::uint8_t *>(const_cast<char *>(n)),
                reinterpret_cast<std::uint8_t *>(const_cast<char *>(v)), std::strlen(n),
                std::strlen(v), NGHTTP2_NV_FLAG_NONE};
    }
    // Drains all that the client has queued. The block behind `p` is valid only until the next
    // nghttp2_session_mem_send, so it is appended before the loop asks again; 0 means nothing is
    // left and a negative result is an error, and either ends the loop.
    std::string frames() {
        std::string out;
        const std::uint8_t *p;
        for (ssize_t n; (n = nghttp2_session_mem_send(session, &p)) > 0;) {
            out.append(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n));
        }
        return out;
    }
    void take(const std::string &bytes) {
        nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                 bytes.size());
    }
};

// The server holds a pointer to `owner`, so `owner` is declared first: it is built before the
// server and destroyed after it.
struct Pair {
    Owner owner;
    h2::Session server;
    Client client;
    explicit Pair(const h2::Limits &limits = {})
        : server(limits, {&owner, owner_request, owner_data, owner_closed, owner_pause}) {}

    // Client frames to the server (all at once, or byte by byte) and the
    // server's answer back. The server's receive result.
    int exchange(bool bytewise = false) {
        const std::string up = client.frames();
        int rc = 0;
        if (bytewise) {
            // Stops at the first nonzero result, so a server that has refused the connection gets
            // no further bytes.
            for (std::size_t i = 0; i < up.size() && rc == 0; i++) {
                rc = server.receive(up.data() + i, 1, 0.0);
            }
        } else {
            rc = server.receive(up.data(), up.size(), 0.0);
        }
        // Collected even when receive() failed: the GOAWAY that explains a failure is in this
        // output, and the ping flood test reads it from the client.
        std::string down;
        server.collect(&down);
        client.take(down);
        return rc;
    }
};

TEST(H2Session, RequestAndResponseAtAnySplit) {
    for (const bool bytewise : {false, true}) {
        Pair p;
        const std::int32_t id = p.client.get("/a");
        ASSERT_EQ(p.exchange(bytewise), 0);
        ASSERT_EQ(p.owner.requests, std::vector<std::string>{std::to_string(id) + " GET /a end"});
        // The false leaves the stream open for the two sends; finish() ends it. All four calls
        // only queue, and the next exchange delivers "hello " and "world" as one body.
        ASSERT_EQ(p.server.respond(id, 200, {{"x-a", "b"}}, false), 0);
        ASSERT_EQ(p.server.send(id, "hello ", 6), 0);
        ASSERT_EQ(p.server.send(id, "world", 5), 0);
        ASSERT_EQ(p.server.finish(id, {}), 0);
        ASSERT_EQ(p.exchange(), 0);
        EXPECT_EQ(p.client.status[id], "200");
        EXPECT_EQ(p.client.data[id], "hello world");
        EXPECT_EQ(p.owner.closed, std::vector<std::int32_t>{id});
        EXPECT_TRUE(p.server.idle());
    }
}

TEST(H2Session, BadPrefaceEndsTheConnection) {
    h2::Limits limits;
    Owner owner;
    h2::Session server(limits, {&owner, owner_request, owner_data, owner_closed, owner_pause});
    const std::string http1 = "GET / HTTP/1.1\r\nhost: a\r\n\r\n";
    // An HTTP/1.1 request differs from the HTTP/2 client preface from its first byte, so the
    // session fails before any request can reach the owner.
    EXPECT_EQ(server.receive(http1.data(), http1.size(), 0.0), -1);
    EXPECT_EQ(server.fault(), h2::Fault::kProtocol);
    EXPECT_TRUE(owner.requests.empty());
}

TEST(H2Session, PingFloodGetsGoaway) {
    h2::Limits limits;
    limits.control_per_second = 50;
    Pair p(limits);
    for (int i = 0; i < 60; i++) {
        // All 60 pings leave in a single exchange under one time value, which is past the 50
        // allowed per second.
        nghttp2_submit_ping(p.client.session, NGHTTP2_FLAG_NONE, nullptr);
    }
    EXPECT_EQ(p.exchange(), -1);
    EXPECT_EQ(p.server.fault(), h2::Fault::kFlood);
    EXPECT_EQ(p.client.goaway, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST(H2Session, HeaderListPastTheLimitIsRefusedWith431) {
    h2::Limits limits;
    // The value of x-big alone is 300 bytes, so the list is over 200 whatever the other fields
    // add.
    limits.max_header_list = 200;
    Pair p(limits);
    const std::string big(300, 'x');
    const nghttp2_nv nva[] = {Client::nv(":method", "GET"), Client::nv(":scheme", "http"),
                              Client::nv(":authority", "a"), Client::nv(":path", "/"),
                              Client::nv("x-big", big.c_str())};
    const std::int32_t id =
        nghttp2_submit_request(p.client.session, nullptr, nva, 5, nullptr, nullptr);
    // Zero, not -1: a head that is too long costs its own stream a 431, written by the session
    // without asking the owner, while the connection stays up. HPACK state is shared by the
    // connection, so the refused block must still be decoded for later heads to be readable.
    ASSERT_EQ(p.exchange(), 0);
    EXPECT_TRUE(p.owner.requests.empty());
    EXPECT_EQ(p.client.status[id], "431");
    EXPECT_EQ(p.server.counts().refused_heads, 1u);
    // The connection goes on: the next request is taken.
    const std::int32_t next = p.client.get("/b");
    ASSERT_EQ(p.exchange(), 0);
    EXPECT_EQ(p.owner.requests, std::vector<std::string>{std::to_string(next) + " GET /b end"});
}

TEST(H2Session, HeldResponseBytesPauseAndResume) {
    h2::Limits limits;
    limits.stream_buffer = 1000;
    Pair p(limits);
    const std::int32_t id = p.client.get("/");
    ASSERT_EQ(p.exchange(), 0);
    ASSERT_EQ(p.server.respond(id, 200, {}, false), 0);
    const std::string chunk(800, 'a');
    ASSERT_EQ(p.server.send(id, chunk.data(), chunk.size()), 0);
    EXPECT_EQ(p.owner.pauses, 0);
    // The second send takes the total to 1600, past 1000. It still succeeds and keeps every byte;
    // the limit shows only as one pause call, which the first 800 did not cause.
    ASSERT_EQ(p.server.send(id, chunk.data(), chunk.size()), 0);
    EXPECT_EQ(p.owner.pauses, 1);
    EXPECT_EQ(p.server.held(id), 1600u);
    ASSERT_EQ(p.exchange(), 0);  // the window (65535) takes it all
    EXPECT_EQ(p.server.held(id), 0u);
    EXPECT_EQ(p.client.data[id].size(), 1600u);
}

}  // namespace
