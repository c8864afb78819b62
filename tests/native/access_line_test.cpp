/*
 * Checks the access log line writers byte for byte, in the text and the JSON format, for both the
 * default line and lines laid out field by field. Tests start from one sample record, change the
 * fields they are about, and pass it through a helper that writes into a buffer of exactly the
 * size the bound function promises. The expected strings are full literals, so a change in
 * spacing, key order or escaping fails here. Written times follow the process's time zone, so the
 * fixture must set the zone before a line is written.
 */
#include "access/access_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace {

// 2023-11-14 22:13:20.25 UTC.
constexpr double kWhen = 1700000000.25;

// The zone is process-wide state. It is set again before every test of this fixture, so the one
// that switches to PST8PDT does not affect those that run after it. tzset() makes the C library
// take up the changed variable.
struct Utc : ::testing::Test {
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The baseline that the expected strings are built on: changing a value here changes several of
// them. Error and route are left empty, which shows as \"-\" in text; in JSON the error becomes
// null but the route stays the string \"-\".
AccessFields fields() {
    AccessFields f{};
    f.time = kWhen;
    f.duration = 0.0042;
    f.sent = 120;
    f.status = 200;
    f.client = "127.0.0.1";
    f.method = "GET";
    f.target = "/";
    f.origin = "127.0.0.1:8001";
    f.ending = "complete";
    return f;
}

// The line of `f`, written flush against a guard page: a byte beyond the
// bound faults.
std::string line(const AccessFields &f, AccessFormat format) {
    GuardedBytes guarded;
    // The room is exactly as long as the bound, so a bound that is too small shows up as a fault
    // and not as a silent overrun.
    char *room = guarded.place(std::string(static_cast<std::size_t>(access_line_bound(f)), '\0'),
                               GuardedBytes::Guard::kAfter);
    // A fresh clock for each line, so that no second loaded for an earlier line can hide a wrong
    // time in this one.
    AccessClock clock;
    return {room, write_access_line(room, f, format, &clock)};
}

// Both expected tails leave out the closing newline; the test adds it together with the prefix.
struct Case {
    const char *name;
    AccessFields f;
    const char *text;  // after "client - - [time] "
    const char *json;  // after "time":"...",
};

// Each record is a copy of the baseline with a few fields changed. The two formats differ in
// precision: a duration of 0.0042 is 0.004 in text, which keeps three decimals, and 0.0042 in
// JSON.
std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"origin answered", fields(),
                   "\"GET / HTTP/1.1\" 200 120 0 0.004 127.0.0.1:8001 - complete -",
                   "\"client\":\"127.0.0.1\",\"method\":\"GET\",\"target\":\"/\","
                   "\"protocol\":\"HTTP/1.1\",\"status\":200,\"sent\":120,\"received\":0,"
                   "\"duration\":0.0042,\"origin\":\"127.0.0.1:8001\",\"error\":null,"
                   "\"ending\":\"complete\",\"route\":\"-\"}"});
    AccessFields proxy = fields();
    proxy.status = 502;
    proxy.http10 = true;
    proxy.duration = 1.5;
    // No origin took part: \"-\" in text, null in JSON.
    proxy.origin = {};
    proxy.error = "destination_unavailable";
    proxy.ending = "origin_failed";
    out.push_back({"the proxy's own answer", proxy,
                   "\"GET / HTTP/1.0\" 502 120 0 1.500 - destination_unavailable origin_failed -",
                   "\"client\":\"127.0.0.1\",\"method\":\"GET\",\"target\":\"/\","
                   "\"protocol\":\"HTTP/1.0\",\"status\":502,\"sent\":120,\"received\":0,"
                   "\"duration\":1.5,\"origin\":null,\"error\":\"destination_unavailable\","
                   "\"ending\":\"origin_failed\",\"route\":\"-\"}"});
    AccessFields gone = fields();
    // Status 0 means that no answer was sent: text writes \"-\", while JSON keeps the number 0.
    gone.status = 0;
    gone.client = {};
    gone.sent = 0;
    gone.received = 5000;
    gone.duration = 0.0;
    gone.ending = "client_gone";
    gone.route = "api";
    out.push_back({"no status, no client, a route", gone,
                   "\"GET / HTTP/1.1\" - 0 5000 0.000 127.0.0.1:8001 - client_gone api",
                   "\"client\":null,\"method\":\"GET\",\"target\":\"/\","
                   "\"protocol\":\"HTTP/1.1\",\"status\":0,\"sent\":0,\"received\":5000,"
                   "\"duration\":0.0,\"origin\":\"127.0.0.1:8001\",\"error\":null,"
                   "\"ending\":\"client_gone\",\"route\":\"api\"}"});
    // A refused request line as received: quotes, controls and high bytes escaped.
    AccessFields odd = fields();
    odd.status = 400;
    odd.method = "G\"T";
    // Four bytes: a slash, 0x01, 0xFF and a backslash. The backslash is escaped too, as \\x5C, so
    // a backslash in the text line always starts an escape. JSON doubles that backslash, so the
    // reader of the JSON gets the same \\x01 that the text line shows.
    odd.target = std::string_view("/\x01\xff\\", 4);
    // The ceiling is 1e9 seconds: 1000000000.000 in text and 1000000000.0 in JSON.
    odd.duration = 1e15;  // clamped
    odd.sent = -1;        // never below 0
    out.push_back({"escaped request text", odd,
                   "\"G\\x22T /\\x01\\xFF\\x5C HTTP/1.1\" 400 0 0 1000000000.000 127.0.0.1:8001 "
                   "- complete -",
                   "\"client\":\"127.0.0.1\",\"method\":\"G\\\\x22T\",\"target\":"
                   "\"/\\\\x01\\\\xFF\\\\x5C\",\"protocol\":\"HTTP/1.1\",\"status\":400,"
                   "\"sent\":0,\"received\":0,\"duration\":1000000000.0,"
                   "\"origin\":\"127.0.0.1:8001\",\"error\":null,\"ending\":\"complete\","
                   "\"route\":\"-\"}"});
    // A request line refused before its method and target were kept.
    AccessFields refused = fields();
    refused.status = 400;
    // An empty method or target is \"-\" in text but an empty string in JSON, unlike an empty
    // origin, which is null. The protocol is still written after the two dashes.
    refused.method = {};
    refused.target = {};
    refused.origin = {};
    out.push_back({"refused request line", refused,
                   "\"- - HTTP/1.1\" 400 120 0 0.004 - - complete -",
                   "\"client\":\"127.0.0.1\",\"method\":\"\",\"target\":\"\","
                   "\"protocol\":\"HTTP/1.1\",\"status\":400,\"sent\":120,\"received\":0,"
                   "\"duration\":0.0042,\"origin\":null,\"error\":null,\"ending\":\"complete\","
                   "\"route\":\"-\"}"});
    return out;
}

TEST_F(Utc, LinesInBothFormats) {
    for (const Case &c : cases()) {
        // Only the text line needs this: the client comes before the time there, while in JSON it
        // follows the time and is part of the expected tail.
        const std::string client = c.f.client.empty() ? "-" : std::string(c.f.client);
        EXPECT_EQ(line(c.f, AccessFormat::kText),
                  client + " - - [14/Nov/2023:22:13:20 +0000] " + c.text + "\n")
            << c.name;
        EXPECT_EQ(line(c.f, AccessFormat::kJson),
                  std::string("{\"time\":\"2023-11-14T22:13:20.250+00:00\",") + c.json + "\n")
            << c.name;
    }
}

TEST_F(Utc, TheTimeFollowsTheZoneAndNeverRoundsIntoTheNextSecond) {
    setenv("TZ", "PST8PDT", 1);
    tzset();
    AccessFields f = fields();
    // Cut to milliseconds this is 20.999; rounded it would be 21.000, a second that had not begun.
    // 22:13:20 UTC is 14:13:20 at -0800, as November is outside daylight saving time.
    f.time = 1700000000.9999;
    EXPECT_NE(line(f, AccessFormat::kText).find("[14/Nov/2023:14:13:20 -0800]"), std::string::npos);
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the text.
    EXPECT_EQ(line(f, AccessFormat::kJson).rfind("{\"time\":\"2023-11-14T14:13:20.999-08:00\"", 0),
              0u);
    // A clock kept across lines loads each new second once and keeps it right.
    AccessClock clock;
    std::vector<char> room(static_cast<std::size_t>(access_line_bound(f)));
    // The seconds expected are 20, 20, 21 and 20. The second time reuses the loaded second, the
    // third moves on, and the last goes back, so the clock must reload on any different second and
    // not just on a later one.
    for (double t : {kWhen, kWhen + 0.5, kWhen + 1.0, kWhen}) {
        f.time = t;
        const std::string got(room.data(),
                              write_access_line(room.data(), f, AccessFormat::kJson, &clock));
        const int second = 20 + static_cast<int>(std::floor(t - 1700000000.0));
        // 28 characters are the 9 of the opening {\"time\":\" and the 19 of the date and time down
        // to the seconds; the fraction and the zone are left out.
        EXPECT_EQ(got.substr(0, 28), "{\"time\":\"2023-11-14T14:13:" + std::to_string(second)) << t;
    }
}

TEST_F(Utc, TheWidestNumbersStayWithinTheBound) {
    AccessFields f{};
    f.time = kWhen;
    f.duration = 1e300;
    // All bits but the top one: 9223372036854775807, the largest signed 64-bit value, at 19
    // digits.
    f.sent = f.received = static_cast<ssize>(~0ULL >> 1);
    f.status = ~0U;
    for (AccessFormat format : {AccessFormat::kText, AccessFormat::kJson}) {
        const std::string got = line(f, format);
        EXPECT_NE(got.find("4294967295"), std::string::npos) << got;
        EXPECT_NE(got.find("9223372036854775807"), std::string::npos) << got;
        // This shorter form matches both formats, since text writes 1000000000.000 and JSON
        // 1000000000.0.
        EXPECT_NE(got.find("1000000000.0"), std::string::npos) << got;
    }
}

TEST_F(Utc, EveryByteAClientSendsStaysOnOneVisibleLineWithinTheBound) {
    std::string all;
    // The bytes are pushed one by one, so the zero byte is part of the string and does not end it.
    for (int c = 0; c < 256; c++) {
        all.push_back(static_cast<char>(c));
    }
    AccessFields f = fields();
    f.method = all;
    f.target = all;
    f.client = all;
    f.route = all;
    f.origin = all;
    for (AccessFormat format : {AccessFormat::kText, AccessFormat::kJson}) {
        const std::string got = line(f, format);
        ASSERT_EQ(got.back(), '\n');
        // Stops before the last byte, the newline checked above; a newline from any of the fields
        // would fail the range check.
        for (std::size_t i = 0; i + 1 < got.size(); i++) {
            const auto c = static_cast<unsigned char>(got[i]);
            ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << i;
        }
        // Quotes appear only where the line puts them: two per JSON text,
        // two around the text line's request.
        const auto quotes = static_cast<int>(std::count(got.begin(), got.end(), '"'));
        // The 8 texts are time, client, method, target, protocol, origin, ending and route, which
        // gives 2 * 21 = 42 quotes. The error is null here and adds none; a record with an error
        // would have two more.
        EXPECT_EQ(quotes, format == AccessFormat::kText ? 2 : 2 * (13 + 8))
            << got;  // 13 keys, 8 texts
    }
}

}  // namespace

namespace {

// The line of `f` in `layout`, flush against a guard page.
std::string layout_line(const AccessFields &f, const AccessLayout &layout, AccessFormat format) {
    GuardedBytes guarded;
    // The bound is computed from the fields alone, without the layout, so it has to cover
    // whichever layout a test passes.
    char *room = guarded.place(std::string(static_cast<std::size_t>(access_line_bound(f)), '\0'),
                               GuardedBytes::Guard::kAfter);
    AccessClock clock;
    return {room, write_access_layout(room, f, layout, format, &clock)};
}

// Appends in the order of the names, which is the order the fields are written in. The index found
// by name is cast straight to AccessField, so the name table and the enum must keep the same
// order. The list must fit in layout.fields.
AccessLayout layout_of(const std::vector<const char *> &names) {
    AccessLayout layout{};
    for (const char *name : names) {
        const int field = access_field_named(name);
        EXPECT_GE(field, 0) << name;
        layout.fields[layout.count++] = static_cast<AccessField>(field);
    }
    return layout;
}

AccessFields with_texts() {
    AccessFields f = fields();
    f.host = "example.com";
    f.user_agent = "curl/8.5 \"x\"";
    f.referer = "";
    f.request_id = "abc-1";
    f.worker = "2";
    f.first_byte = 0.0015;
    f.connect_time = 0.0003;
    f.tls = "TLSv1.3";
    f.route = "api";
    return f;
}

// Unlike Case, the expected strings here are whole lines, newline included.
struct LayoutCase {
    const char *name;
    std::vector<const char *> fields;
    AccessFields f;
    const char *text;
    const char *json;
};

}  // namespace

TEST_F(Utc, TheDefaultLineIsTheStoredOneAndAnEmptyLayoutKeepsIt) {
    const AccessFields f = fields();
    const char *stored_text =
        "127.0.0.1 - - [14/Nov/2023:22:13:20 +0000] \"GET / HTTP/1.1\" 200 120 0 0.004 "
        "127.0.0.1:8001 - complete -\n";
    const char *stored_json =
        "{\"time\":\"2023-11-14T22:13:20.250+00:00\",\"client\":\"127.0.0.1\",\"method\":\"GET\","
        "\"target\":\"/\",\"protocol\":\"HTTP/1.1\",\"status\":200,\"sent\":120,\"received\":0,"
        "\"duration\":0.0042,\"origin\":\"127.0.0.1:8001\",\"error\":null,\"ending\":\"complete\","
        "\"route\":\"-\"}\n";
    EXPECT_EQ(line(f, AccessFormat::kText), stored_text);
    EXPECT_EQ(line(f, AccessFormat::kJson), stored_json);
    // A count of 0 selects the default line. The record compared has host, user agent and the
    // other added texts set, so they must not leak into that line.
    const AccessLayout none{};
    EXPECT_EQ(layout_line(with_texts(), none, AccessFormat::kText),
              line(with_texts(), AccessFormat::kText));
    EXPECT_EQ(layout_line(with_texts(), none, AccessFormat::kJson),
              line(with_texts(), AccessFormat::kJson));
}

TEST_F(Utc, ALayoutWritesItsFieldsInItsOrder) {
    AccessFields missing = fields();
    // A negative time means not known, \"-\" or null. That keeps it apart from a very short one,
    // which text writes as 0.000.
    missing.first_byte = -1.0;
    missing.connect_time = -1.0;
    // In text, host, user agent and referer stay in quotes even when unknown, while request id,
    // worker and tls are bare. The single field \"request\" becomes three JSON keys: method,
    // target and protocol.
    const std::vector<LayoutCase> cases = {
        {"the new fields",
         {"host", "user_agent", "referer", "request_id", "first_byte", "worker"},
         with_texts(),
         "\"example.com\" \"curl/8.5 \\x22x\\x22\" \"-\" abc-1 0.002 2\n",
         "{\"host\":\"example.com\",\"user_agent\":\"curl/8.5 \\\\x22x\\\\x22\",\"referer\":null,"
         "\"request_id\":\"abc-1\",\"first_byte\":0.0015,\"worker\":\"2\"}\n"},
        {"none of them known",
         {"worker", "request_id", "first_byte", "host"},
         missing,
         "- - - \"-\"\n",
         "{\"worker\":null,\"request_id\":null,\"first_byte\":null,\"host\":null}\n"},
        {"the connection's",
         {"tls", "connect_time"},
         with_texts(),
         "TLSv1.3 0.000\n",
         "{\"tls\":\"TLSv1.3\",\"connect_time\":0.0003}\n"},
        {"the connection's unknown",
         {"connect_time", "tls"},
         missing,
         "- -\n",
         "{\"connect_time\":null,\"tls\":null}\n"},
        {"the present fields reordered",
         {"route", "status", "request", "time", "client", "duration"},
         with_texts(),
         "api 200 \"GET / HTTP/1.1\" [14/Nov/2023:22:13:20 +0000] 127.0.0.1 0.004\n",
         "{\"route\":\"api\",\"status\":200,\"method\":\"GET\",\"target\":\"/\","
         "\"protocol\":\"HTTP/1.1\",\"time\":\"2023-11-14T22:13:20.250+00:00\","
         "\"client\":\"127.0.0.1\",\"duration\":0.0042}\n"},
        {"the rest",
         {"sent", "received", "origin", "error", "ending"},
         fields(),
         "120 0 127.0.0.1:8001 - complete\n",
         "{\"sent\":120,\"received\":0,\"origin\":\"127.0.0.1:8001\",\"error\":null,"
         "\"ending\":\"complete\"}\n"},
    };
    for (const LayoutCase &c : cases) {
        const AccessLayout layout = layout_of(c.fields);
        EXPECT_EQ(layout_line(c.f, layout, AccessFormat::kText), c.text) << c.name;
        EXPECT_EQ(layout_line(c.f, layout, AccessFormat::kJson), c.json) << c.name;
    }
}

TEST(AccessFieldNames, EveryNameIsKnownAndNoOtherIs) {
    for (int i = 0; i < kAccessFieldCount; i++) {
        EXPECT_EQ(access_field_named(kAccessFieldNames[i]), i);
    }
    // Near misses: other case, a longer name, a hyphen for the underscore. \"method\" is a JSON
    // key but no field of its own, as it is written as part of \"request\".
    for (const char *unknown : {"", "Host", "tls_version", "user-agent", "method", "hostx"}) {
        EXPECT_EQ(access_field_named(unknown), -1) << unknown;
    }
}

TEST_F(Utc, EveryFieldAtItsWidestStaysWithinTheBound) {
    // A control byte grows the most when escaped: \\x01 takes 4 bytes in text and 5 in JSON, where
    // the backslash is doubled, so 200 bytes become 800 or 1000.
    const std::string wide(200, '\x01');
    AccessFields f = with_texts();
    f.host = f.user_agent = f.referer = f.request_id = f.worker = f.client = f.method = f.target =
        f.origin = f.error = f.route = f.tls = wide;
    f.sent = f.received = SSIZE_MAX;
    f.duration = f.first_byte = f.connect_time = 1e12;
    AccessLayout all{};
    for (int i = 0; i < kAccessFieldCount; i++) {
        all.fields[all.count++] = static_cast<AccessField>(i);
    }
    for (AccessFormat format : {AccessFormat::kText, AccessFormat::kJson}) {
        const std::string out = layout_line(f, all, format);
        // The first newline found must be the last byte, which also fails if there is none. The
        // bound itself is checked by the guard page in layout_line.
        EXPECT_EQ(out.find('\n'), out.size() - 1);
    }
}
