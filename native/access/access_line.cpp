/*
 * Turns a finished exchange into one log line, written straight into memory the caller provides.
 * The caller sizes that memory with access_line_bound, then calls write_access_line or
 * write_access_layout. Both bring the AccessClock up to date when the exchange falls in another
 * second than the one it holds, then pass a ByteWriter through the put_ helpers. Every text of the
 * exchange ends up in put_text, the one place that escapes. The helpers here do not check for
 * room, so whatever a line gains must also be counted in the bound. The clock is the only state
 * that carries over between calls, and it belongs to the caller.
 */
#include "access/access_line.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "core/byte_writer.h"

namespace {

// Everything a line holds besides its escaped texts and its numbers, with
// room to spare: the JSON keys and punctuation, the time, the protocol.
constexpr ssize kFixedBytes = 256;
// What the keys, quotes and dashes of a chosen layout add at most.
constexpr ssize kLayoutBytes = 384;
// The widest number a line writes: a size, or a duration of up to 1e9 s.
constexpr ssize kNumberBytes = kMaxDecimalDigits + 8;
// Bytes an escaped byte takes at most: \\xHH in JSON.
constexpr ssize kMostPerByte = 5;

// Upper-case digits, indexed by a half byte: 0x0A gives '0' and 'A'.
constexpr char kHex[] = "0123456789ABCDEF";

// The quote and the backslash are excluded although they are printable: one would end a quoted
// field, the other would read as the start of an escape.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

struct PlainBytes {
    bool of[256] = {};
    constexpr PlainBytes() {
        for (int c = 0; c < 256; c++) {
            of[c] = is_plain(static_cast<unsigned char>(c));
        }
    }
};
// Built at compile time, so put_text needs one lookup per byte instead of four comparisons.
constexpr PlainBytes kPlain;

// Texts are short (an address, a method, a target): copied byte by byte, each
// byte stored before it is judged, so a plain byte costs a store and a lookup.
void put_text(ByteWriter &w, std::string_view s, bool json) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    // Works on a local copy of the write position; w.p is stale until it is stored back after the
    // loop.
    char *out = w.p;
    for (; p < end; p++) {
        const unsigned char c = *p;
        *out = static_cast<char>(c);
        // A plain byte is already in place, so only the position moves. Otherwise the position
        // stays and the backslash below overwrites the raw byte. A newline becomes \x0A in a text
        // line and \\x0A in JSON, which is the five bytes per input byte that the bound allows
        // for.
        if (kPlain.of[c]) {
            out++;
            continue;
        }
        *out++ = '\\';
        if (json) {
            *out++ = '\\';
        }
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
    }
    w.p = out;
}

// A JSON string of `s`, or null when it is empty.
void put_json_text(ByteWriter &w, std::string_view s, bool empty_is_null) {
    // With empty_is_null false an empty text is written as "", so the key keeps a string value in
    // every line.
    if (s.empty() && empty_is_null) {
        w.put("null");
        return;
    }
    w.put('"');
    put_text(w, s, true);
    w.put('"');
}

// A text field of the text line: "-" when there is none.
void put_text_or_dash(ByteWriter &w, std::string_view s) {
    if (s.empty()) {
        w.put('-');
    } else {
        put_text(w, s, false);
    }
}

// A negative count is written as 0, so put_decimal gets no sign to deal with here.
void put_count(ByteWriter &w, ssize n) { w.put_decimal(n > 0 ? n : 0); }

// Seconds as thousandths (text) or as millionths without trailing zeros (JSON).
void put_duration(ByteWriter &w, double seconds, bool json) {
    // Written as a negated comparison so that NaN also lands here and becomes 0; `seconds <= 0.0`
    // would let it through to llround.
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    } else if (seconds > 1e9) {
        seconds = 1e9;
    }
    const long long scale = json ? 1000000 : 1000;
    // Rounding happens once, on the whole value, so a carry reaches the seconds: 0.9996 in text
    // gives 1000 units and is written as 1.000, never as 0.1000.
    const long long units = std::llround(seconds * static_cast<double>(scale));
    w.put_decimal(static_cast<ssize>(units / scale));
    w.put('.');
    long long fraction = units % scale;
    int digits = json ? 6 : 3;
    char text[6];
    // Filled from the last digit backwards, which keeps the leading zeros: a fraction of 4 with
    // three digits gives 004.
    for (int i = digits - 1; i >= 0; i--) {
        text[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    // One digit always stays, so JSON gets 0.0 and not a bare "0.", which would be no valid
    // number. 0.25 s is 250000 units, six digits 250000, trimmed to 0.25.
    while (json && digits > 1 && text[digits - 1] == '0') {
        digits--;
    }
    w.put(text, digits);
}

// Fills every text of the clock for one second. The second is recorded before the conversion is
// tried, so a second that cannot be converted keeps its "-" texts and is not tried again for each
// following line.
void load_second(AccessClock *clock, long long second) {
    clock->second = second;
    const auto t = static_cast<std::time_t>(second);
    std::tm tm{};
    char zone[8];
    // strftime returns 0 when the text does not fit and leaves the array unspecified, so one
    // failure replaces all three texts. The zone must be exactly five characters, because the code
    // below picks them out by position.
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(clock->text, sizeof clock->text, "%d/%b/%Y:%H:%M:%S %z", &tm) == 0 ||
        std::strftime(clock->iso, sizeof clock->iso, "%Y-%m-%dT%H:%M:%S", &tm) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &tm) != 5) {
        // Two bytes: the dash and its terminator, which the strlen calls below rely on.
        std::memcpy(clock->text, "-", 2);
        std::memcpy(clock->iso, "-", 2);
        std::memcpy(zone, "+0000", 6);
    }
    clock->text_len = static_cast<int>(std::strlen(clock->text));
    clock->iso_len = static_cast<int>(std::strlen(clock->iso));
    // "+0000" as "+00:00".
    const char iso_zone[] = {zone[0], zone[1], zone[2], ':', zone[3], zone[4], '\0'};
    // Seven bytes with the terminator, into an array of eight; the length stored next leaves the
    // terminator out.
    std::memcpy(clock->zone, iso_zone, sizeof iso_zone);
    clock->zone_len = 6;
}

// The default text line. Its fields have fixed positions separated by spaces, so a missing value
// has to leave a "-" behind rather than nothing.
void put_text_line(ByteWriter &w, const AccessFields &f, const AccessClock &clock) {
    put_text_or_dash(w, f.client);
    w.put(" - - [");
    w.put(clock.text, clock.text_len);
    w.put("] \"");
    // A refused request line leaves both empty: "-" keeps the fields apart.
    put_text_or_dash(w, f.method);
    w.put(' ');
    put_text_or_dash(w, f.target);
    w.put(f.http2 ? " HTTP/2.0\" " : f.http10 ? " HTTP/1.0\" " : " HTTP/1.1\" ");
    // Status 0 means that there was no response; text shows "-", while JSON writes the number 0.
    if (f.status == 0) {
        w.put('-');
    } else {
        w.put_decimal(f.status);
    }
    w.put(' ');
    put_count(w, f.sent);
    w.put(' ');
    put_count(w, f.received);
    w.put(' ');
    put_duration(w, f.duration, false);
    // The order of this list is the order of the columns at the end of the line.
    for (std::string_view s : {f.origin, f.error, f.ending, f.route}) {
        w.put(' ');
        put_text_or_dash(w, s);
    }
    w.put('\n');
}

// The JSON time text, quoted: the second's, its thousandths, the zone.
void put_json_time(ByteWriter &w, const AccessClock &clock, double when) {
    w.put('"');
    w.put(clock.iso, clock.iso_len);
    // Thousandths of the second, cut rather than rounded, so that they never
    // reach the next second.
    int millis = static_cast<int>((when - std::floor(when)) * 1000.0);
    // Keeps each of the three digits below within '0' to '9' whatever the floating-point
    // subtraction yields. A time ending in .9996 gives 999.6, cut to 999.
    millis = millis < 0 ? 0 : millis > 999 ? 999 : millis;
    const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                             static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
    w.put(fraction, 4);
    w.put(clock.zone, clock.zone_len);
    w.put('"');
}

// The default JSON line. The keys are the same in every line: a missing client, origin or error is
// null, while method, target and ending stay strings even when empty, and a missing route is "-".
void put_json_line(ByteWriter &w, const AccessFields &f, const AccessClock &clock, double when) {
    w.put("{\"time\":");
    put_json_time(w, clock, when);
    w.put(",\"client\":");
    put_json_text(w, f.client, true);
    w.put(",\"method\":");
    put_json_text(w, f.method, false);
    w.put(",\"target\":");
    put_json_text(w, f.target, false);
    w.put(f.http2    ? ",\"protocol\":\"HTTP/2.0\",\"status\":"
          : f.http10 ? ",\"protocol\":\"HTTP/1.0\",\"status\":"
                     : ",\"protocol\":\"HTTP/1.1\",\"status\":");
    w.put_decimal(f.status);
    w.put(",\"sent\":");
    put_count(w, f.sent);
    w.put(",\"received\":");
    put_count(w, f.received);
    w.put(",\"duration\":");
    put_duration(w, f.duration, true);
    w.put(",\"origin\":");
    put_json_text(w, f.origin, true);
    w.put(",\"error\":");
    put_json_text(w, f.error, true);
    w.put(",\"ending\":");
    put_json_text(w, f.ending, false);
    w.put(",\"route\":");
    put_json_text(w, f.route.empty() ? std::string_view("-") : f.route, false);
    w.put("}\n");
}

// A header text of the text line, quoted: "-" when there is none.
void put_quoted(ByteWriter &w, std::string_view s) {
    w.put('"');
    put_text_or_dash(w, s);
    w.put('"');
}

// Writes one field without any separator; write_access_layout puts the spaces between them. Each
// case must write something, or the columns after it would shift.
void put_text_field(ByteWriter &w, const AccessFields &f, AccessField field,
                    const AccessClock &clock) {
    switch (field) {
    case AccessField::kClient: put_text_or_dash(w, f.client); return;
    case AccessField::kTime:
        w.put('[');
        w.put(clock.text, clock.text_len);
        w.put(']');
        return;
    case AccessField::kRequest:
        w.put('"');
        put_text_or_dash(w, f.method);
        w.put(' ');
        put_text_or_dash(w, f.target);
        w.put(f.http2 ? " HTTP/2.0\"" : f.http10 ? " HTTP/1.0\"" : " HTTP/1.1\"");
        return;
    case AccessField::kStatus:
        if (f.status == 0) {
            w.put('-');
        } else {
            w.put_decimal(f.status);
        }
        return;
    case AccessField::kSent: put_count(w, f.sent); return;
    case AccessField::kReceived: put_count(w, f.received); return;
    case AccessField::kDuration: put_duration(w, f.duration, false); return;
    case AccessField::kOrigin: put_text_or_dash(w, f.origin); return;
    case AccessField::kError: put_text_or_dash(w, f.error); return;
    case AccessField::kEnding: put_text_or_dash(w, f.ending); return;
    case AccessField::kRoute: put_text_or_dash(w, f.route); return;
    case AccessField::kHost: put_quoted(w, f.host); return;
    case AccessField::kUserAgent: put_quoted(w, f.user_agent); return;
    case AccessField::kReferer: put_quoted(w, f.referer); return;
    case AccessField::kRequestId: put_text_or_dash(w, f.request_id); return;
    case AccessField::kFirstByte:
        // Negative means that it was not measured. Zero is a real measurement and is written as
        // 0.000.
        if (f.first_byte < 0.0) {
            w.put('-');
        } else {
            put_duration(w, f.first_byte, false);
        }
        return;
    case AccessField::kWorker: put_text_or_dash(w, f.worker); return;
    case AccessField::kTls: put_text_or_dash(w, f.tls); return;
    case AccessField::kConnectTime:
        if (f.connect_time < 0.0) {
            w.put('-');
        } else {
            put_duration(w, f.connect_time, false);
        }
        return;
    case AccessField::kCount: return;
    }
}

// Writes one key with its value; the commas between fields come from write_access_layout.
void put_json_field(ByteWriter &w, const AccessFields &f, AccessField field,
                    const AccessClock &clock, double when) {
    // The request is the one field that expands to three keys (method, target, protocol), so it
    // writes its own and the name "request" does not appear in JSON.
    if (field != AccessField::kRequest) {
        w.put('"');
        w.put(kAccessFieldNames[static_cast<int>(field)]);
        w.put("\":");
    }
    switch (field) {
    case AccessField::kClient: put_json_text(w, f.client, true); return;
    case AccessField::kTime: put_json_time(w, clock, when); return;
    case AccessField::kRequest:
        w.put("\"method\":");
        put_json_text(w, f.method, false);
        w.put(",\"target\":");
        put_json_text(w, f.target, false);
        w.put(f.http2    ? ",\"protocol\":\"HTTP/2.0\""
              : f.http10 ? ",\"protocol\":\"HTTP/1.0\""
                         : ",\"protocol\":\"HTTP/1.1\"");
        return;
    case AccessField::kStatus: w.put_decimal(f.status); return;
    case AccessField::kSent: put_count(w, f.sent); return;
    case AccessField::kReceived: put_count(w, f.received); return;
    case AccessField::kDuration: put_duration(w, f.duration, true); return;
    case AccessField::kOrigin: put_json_text(w, f.origin, true); return;
    case AccessField::kError: put_json_text(w, f.error, true); return;
    case AccessField::kEnding: put_json_text(w, f.ending, false); return;
    case AccessField::kRoute:
        put_json_text(w, f.route.empty() ? std::string_view("-") : f.route, false);
        return;
    case AccessField::kHost: put_json_text(w, f.host, true); return;
    case AccessField::kUserAgent: put_json_text(w, f.user_agent, true); return;
    case AccessField::kReferer: put_json_text(w, f.referer, true); return;
    case AccessField::kRequestId: put_json_text(w, f.request_id, true); return;
    case AccessField::kFirstByte:
        if (f.first_byte < 0.0) {
            w.put("null");
        } else {
            put_duration(w, f.first_byte, true);
        }
        return;
    case AccessField::kWorker: put_json_text(w, f.worker, true); return;
    case AccessField::kTls: put_json_text(w, f.tls, true); return;
    case AccessField::kConnectTime:
        // Null tells an exchange without a connect time from one that took 0.0 seconds.
        if (f.connect_time < 0.0) {
            w.put("null");
        } else {
            put_duration(w, f.connect_time, true);
        }
        return;
    case AccessField::kCount: return;
    }
}

}  // namespace

// Indexed by AccessField, so the order must follow the enum exactly. These names serve both as
// JSON keys and as the names that access_field_named accepts; renaming one changes both.
const char *const kAccessFieldNames[kAccessFieldCount] = {
    "client",     "time",       "request", "status", "sent",         "received",   "duration",
    "origin",     "error",      "ending",  "route",  "host",         "user_agent", "referer",
    "request_id", "first_byte", "worker",  "tls",    "connect_time",
};

// The result is the index into the table and thus the value of the AccessField. The match is
// exact, including case.
int access_field_named(std::string_view name) {
    for (int i = 0; i < kAccessFieldCount; i++) {
        if (name == kAccessFieldNames[i]) {
            return i;
        }
    }
    return -1;
}

// Counts every text, also those that only a layout shows, so the same bound serves both writers.
// Each text is counted once and at its worst case: 100 bytes of text reserve 500. A new text or
// number in AccessFields must be added here too.
ssize access_line_bound(const AccessFields &f) {
    const std::size_t texts = f.client.size() + f.method.size() + f.target.size() +
                              f.origin.size() + f.error.size() + f.ending.size() + f.route.size() +
                              f.host.size() + f.user_agent.size() + f.referer.size() +
                              f.request_id.size() + f.worker.size() + f.tls.size();
    // sent, received, status, duration, first_byte, connect_time
    return kFixedBytes + kLayoutBytes + 6 * kNumberBytes + kMostPerByte * static_cast<ssize>(texts);
}

char *write_access_line(char *dst, const AccessFields &f, AccessFormat format, AccessClock *clock) {
    // Both comparisons fail for NaN, so it falls back to the epoch like a time out of range. The
    // limit also keeps the conversion to an integer defined.
    const double when = f.time >= 0.0 && f.time < 253402300800.0 ? f.time : 0.0;  // < year 10000
    const auto second = static_cast<long long>(std::floor(when));
    // A fresh clock holds -1, which no accepted time produces, so the first line loads it. After
    // that, lines of the same second reuse the texts without a call to localtime_r.
    if (second != clock->second) {
        load_second(clock, second);
    }
    ByteWriter w{dst};
    if (format == AccessFormat::kJson) {
        put_json_line(w, f, *clock, when);
    } else {
        put_text_line(w, f, *clock);
    }
    return w.p;
}

char *write_access_layout(char *dst, const AccessFields &f, const AccessLayout &layout,
                          AccessFormat format, AccessClock *clock) {
    // Leaves early so that the default line is built in one place only; the clock is then handled
    // there.
    if (layout.count == 0) {
        return write_access_line(dst, f, format, clock);
    }
    const double when = f.time >= 0.0 && f.time < 253402300800.0 ? f.time : 0.0;  // < year 10000
    const auto second = static_cast<long long>(std::floor(when));
    if (second != clock->second) {
        load_second(clock, second);
    }
    ByteWriter w{dst};
    const bool json = format == AccessFormat::kJson;
    if (json) {
        w.put('{');
    }
    // Fields come out in the order of the layout. Status and client of a 200 without a client give
    // {"status":200,"client":null} in JSON and `200 -` in text.
    for (int i = 0; i < layout.count; i++) {
        if (i > 0) {
            w.put(json ? ',' : ' ');
        }
        if (json) {
            put_json_field(w, f, layout.fields[i], *clock, when);
        } else {
            put_text_field(w, f, layout.fields[i], *clock);
        }
    }
    w.put(json ? "}\n" : "\n");
    return w.p;
}
