// The HTTP/1.1 form of an HTTP/2 request head (see request_text.h).
#include "h2_core/request_text.h"

#include <new>
#include <string_view>

namespace h2 {

namespace {

// Views into the caller's fields, so a Pseudo is usable only while those fields live. A
// pseudo-header that did not come stays an empty view, which request_text treats as absent.
struct Pseudo {
    std::string_view method, scheme, authority, path;
};

// Walks only the leading run of names that start with ':' and stops at the first ordinary or empty
// name. It therefore relies on pseudo-headers coming first.
Pseudo pseudo_of(const Field *fields, std::size_t n) {
    Pseudo p;
    for (std::size_t i = 0; i < n && !fields[i].name.empty() && fields[i].name[0] == ':'; i++) {
        const std::string_view name = fields[i].name;
        if (name == ":method") {
            p.method = fields[i].value;
        } else if (name == ":scheme") {
            p.scheme = fields[i].value;
        } else if (name == ":authority") {
            p.authority = fields[i].value;
        } else if (name == ":path") {
            p.path = fields[i].value;
        }
    }
    return p;
}

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97). The text is compared whole, so
// "Example.com" equals "example.com", but "example.com:443" differs from it by length alone.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x + 32) : x;
        y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y + 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

void field_line(std::string_view name, std::string_view value, std::string *out) {
    out->append(name);
    out->append(": ");
    out->append(value);
    out->append("\r\n");
}

}  // namespace

// Both authority faults return before anything is appended, leaving `out` and `*chunked` as they
// were. kMemory can leave a partial head in `out`, which must then not be used.
RequestFault request_text(const Field *fields, std::size_t n, bool end_stream, std::string *out,
                          bool *chunked) {
    const Pseudo p = pseudo_of(fields, n);
    std::string_view host;
    bool has_length = false;
    for (std::size_t i = 0; i < n; i++) {
        if (fields[i].name == "host") {
            host = fields[i].value;
        } else if (fields[i].name == "content-length") {
            has_length = true;
        }
    }
    // RFC 9113 section 8.3.1: a `host` beside `:authority` must name the same.
    if (!p.authority.empty() && !host.empty() && !ascii_case_equal(p.authority, host)) {
        return RequestFault::kAuthorityMismatch;
    }
    if (p.authority.empty() && host.empty()) {
        return RequestFault::kNoAuthority;
    }
    try {
        out->append(p.method);
        out->push_back(' ');
        out->append(p.method == "CONNECT" ? p.authority : p.path);
        out->append(" HTTP/1.1\r\n");
        // Written once here, from whichever source is not empty; the loop below skips `host` so
        // that it cannot appear twice.
        field_line("host", p.authority.empty() ? host : p.authority, out);
        bool cookie = false;
        for (std::size_t i = 0; i < n; i++) {
            const Field &f = fields[i];
            if (f.name == "cookie") {
                cookie = true;
            } else if (!f.name.empty() && f.name[0] != ':' && f.name != "host" && f.name != "te") {
                field_line(f.name, f.value, out);
            }
        }
        // A second pass gathers the cookies into one line after the other fields: "a=1" and "b=2"
        // become "cookie: a=1; b=2".
        if (cookie) {
            out->append("cookie: ");
            const char *sep = "";
            for (std::size_t i = 0; i < n; i++) {
                if (fields[i].name == "cookie") {
                    out->append(sep);
                    out->append(fields[i].value);
                    sep = "; ";
                }
            }
            out->append("\r\n");
        }
        // One request per stream: the connection that carries it ends with its response.
        out->append("connection: close\r\n");
        *chunked = !end_stream && !has_length;
        if (*chunked) {
            out->append("transfer-encoding: chunked\r\n");
        }
        out->append("\r\n");
    } catch (const std::bad_alloc &) {
        return RequestFault::kMemory;
    }
    return RequestFault::kNone;
}

// Zero length writes the terminator, so an empty piece in mid-body must not be passed here;
// h2_stream_data calls with 0 only at the end.
void chunk(const char *bytes, std::size_t n, std::string *out) {
    if (n == 0) {
        out->append("0\r\n\r\n");
        return;
    }
    // Digits are filled in from the back, lowest first: n = 26 stores 'a', then '1', giving "1a".
    // Twenty places are ample for the 16 digits of a 64-bit size.
    char hex[20];
    std::size_t at = sizeof hex;
    for (std::size_t v = n; v != 0; v >>= 4) {
        hex[--at] = "0123456789abcdef"[v & 15];
    }
    out->append(hex + at, sizeof hex - at);
    out->append("\r\n");
    out->append(bytes, n);
    out->append("\r\n");
}

}  // namespace h2
