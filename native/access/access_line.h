// Access log lines: one finished exchange written as a text line or a JSON
// line (Python-free, no allocation).
//
// Text:  client - - [16/Dec/2026:16:27:11 +0000] "GET /a HTTP/1.1" 200 120 0 0.004
//        origin error ending route        ("-" for what is missing: a refused
//        request line is "- - HTTP/1.1"), or the fields of a chosen layout
// JSON:  {"time":"2026-12-16T16:27:11.250+00:00","client":...,"route":"-"}
//
// Every text that may come from outside (client, method, target, origin,
// error, route) is written with the same escape: visible ASCII and the space
// as they are, every other byte, the quote and the backslash as \xHH. A line
// thus never holds a newline, a quote of its own or invalid UTF-8, whatever a
// client sent. In JSON the escape's backslash is itself escaped (\\xHH).
#pragma once
#include <string_view>

#include "core/ssize.h"

enum class AccessFormat : int {
    kText = 0,
    kJson = 1,
};

// The fields a line may be made of (a table's access_log_fields), in the
// order of the default line, then the ones only a chosen list shows.
enum class AccessField : unsigned char {
    kClient,
    kTime,
    kRequest,
    kStatus,
    kSent,
    kReceived,
    kDuration,
    kOrigin,
    kError,
    kEnding,
    kRoute,
    kHost,         // the request's Host
    kUserAgent,    // its User-Agent
    kReferer,      // its Referer
    kRequestId,    // the exchange's request id
    kFirstByte,    // seconds from dispatch to the origin's first response byte
    kWorker,       // the table's worker text
    kTls,          // the client connection's TLS version
    kConnectTime,  // seconds the origin connection took to connect (first exchange)
    kCount,
};
inline constexpr int kAccessFieldCount = static_cast<int>(AccessField::kCount);

// The name of each field, by AccessField.
extern const char *const kAccessFieldNames[kAccessFieldCount];

// The field named `name`, or -1 when there is none.
int access_field_named(std::string_view name);

// A chosen list of fields, in its order; count 0 = the default line.
struct AccessLayout {
    AccessField fields[kAccessFieldCount];
    int count;
};

// One exchange as a line shows it.
struct AccessFields {
    double time;      // wall-clock seconds since the epoch, when the head began
    double duration;  // seconds; clamped to 0 .. 1e9 when written
    ssize sent;       // response bytes written to the client
    ssize received;   // request body bytes
    unsigned status;  // 0 for none
    bool http10;
    bool http2;               // a stream of an HTTP/2 connection (http10 is then false)
    std::string_view client;  // empty: none
    std::string_view method;  // as received
    std::string_view target;  // as received
    std::string_view origin;  // empty: none
    std::string_view error;   // empty: none
    std::string_view ending;
    std::string_view route;  // empty: none
    // Written only when a layout lists them:
    std::string_view host;        // empty: none
    std::string_view user_agent;  // empty: none
    std::string_view referer;     // empty: none
    std::string_view request_id;  // empty: none
    std::string_view worker;      // empty: none
    std::string_view tls;         // empty: plain TCP
    double connect_time;          // < 0: none
    double first_byte;            // seconds; below 0: none
};

// The local-time texts of one second, kept while lines of that second follow.
struct AccessClock {
    long long second = -1;
    char text[32] = {};  // 16/Dec/2026:16:27:11 +0000
    int text_len = 0;
    char iso[24] = {};  // 2026-12-16T16:27:11
    int iso_len = 0;
    char zone[8] = {};  // +00:00
    int zone_len = 0;
};

// Most bytes the line of `f` takes in either format.
ssize access_line_bound(const AccessFields &f);

// Writes the line of `f` (ending in "\n") at `dst`, which has room for
// access_line_bound(f), and returns the end.
char *write_access_line(char *dst, const AccessFields &f, AccessFormat format, AccessClock *clock);

// The same with the fields of `layout` in its order (the default line when
// its count is 0). Text: the fields apart by one space, the header texts
// quoted ("-" when missing); JSON: one key per field.
char *write_access_layout(char *dst, const AccessFields &f, const AccessLayout &layout,
                          AccessFormat format, AccessClock *clock);
