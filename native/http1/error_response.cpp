/*
 * Builds a complete HTTP/1.1 error answer in a byte buffer: status line, optional date,
 * proxy-status, request id and configured fields, then either an empty-body ending or an error
 * page. compose_error drives the rest, taking its first line from the status table and its
 * proxy-status name from the Via value. Each answer announces that the connection closes.
 */
#include "http1/error_response.h"

#include <cstring>
#include <string_view>

#include "core/byte_writer.h"

namespace {

struct StatusLine {
    unsigned status;
    std::string_view line;
};

// Read by two functions: a row added here gives the status its own line and also makes
// is_proxy_answer_status accept it.
constexpr StatusLine kStatusLines[] = {
    {400, "HTTP/1.1 400 Bad Request\r\n"},
    {404, "HTTP/1.1 404 Not Found\r\n"},
    {408, "HTTP/1.1 408 Request Timeout\r\n"},
    {413, "HTTP/1.1 413 Content Too Large\r\n"},
    {417, "HTTP/1.1 417 Expectation Failed\r\n"},
    {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    {501, "HTTP/1.1 501 Not Implemented\r\n"},
    {502, "HTTP/1.1 502 Bad Gateway\r\n"},
    {503, "HTTP/1.1 503 Service Unavailable\r\n"},
    {504, "HTTP/1.1 504 Gateway Timeout\r\n"},
};
constexpr std::string_view kFallbackLine = "HTTP/1.1 500 Internal Server Error\r\n";
constexpr std::string_view kTail = "content-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kDate = "date: ";
constexpr std::string_view kContentType = "content-type: ";
constexpr std::string_view kContentLength = "content-length: ";
constexpr std::string_view kCloseEnd = "\r\nconnection: close\r\n\r\n";
constexpr std::string_view kProxyStatus = "proxy-status: ";
constexpr std::string_view kErrorParam = ";error=";

int append(ByteBuffer *out, std::string_view s) {
    return buffer_append(out, s.data(), static_cast<ssize>(s.size()));
}

}  // namespace

// The pointer is to constant text that outlives the call; a status without a row gets the 500
// line.
const char *error_status_line(unsigned status, ssize *len) {
    std::string_view line = kFallbackLine;
    for (const StatusLine &s : kStatusLines) {
        if (s.status == status) {
            line = s.line;
            break;
        }
    }
    *len = static_cast<ssize>(line.size());
    return line.data();
}

void proxy_name(const char *via, ssize via_len, const char **name, ssize *name_len) {
    // The name is what follows the first space: "1.1 edge" gives "edge", length 8 - 4 = 4. Without
    // a space the whole value is the name, and the length test keeps memchr from being given a
    // negative size.
    const void *space = via_len > 0 ? std::memchr(via, ' ', static_cast<size_t>(via_len)) : nullptr;
    if (space == nullptr) {
        *name = via;
        *name_len = via_len;
        return;
    }
    const char *after = static_cast<const char *>(space) + 1;
    *name = after;
    *name_len = via_len - (after - via);
}

bool is_proxy_answer_status(unsigned status) {
    for (const StatusLine &s : kStatusLines) {
        if (s.status == status) {
            return true;
        }
    }
    // 500 has no row because it is the fallback line, so it is accepted here by itself; 418 would
    // be sent as 500 too, but is not accepted.
    return status == 500;
}

// The first page for the status wins, and the result points into the caller's array.
const ErrorPage *find_error_page(const ErrorPage *pages, ssize count, unsigned status) {
    for (ssize i = 0; i < count; i++) {
        if (pages[i].status == status) {
            return &pages[i];
        }
    }
    return nullptr;
}

// Returns -1 as soon as an append or reserve fails, when out may hold only part of a head and must
// not be sent as an answer.
int compose_error(ByteBuffer *out, unsigned status, const char *via, ssize via_len,
                  ProxyError error, const ErrorExtras &extras) {
    buffer_reset(out);
    const char *token = proxy_error_name(error);
    ssize line_len = 0;
    const char *line = error_status_line(status, &line_len);
    if (buffer_append(out, line, line_len) < 0) {
        return -1;
    }
    if (!extras.date.empty() &&
        (append(out, kDate) < 0 || append(out, extras.date) < 0 || append(out, "\r\n") < 0)) {
        return -1;
    }
    // An error without a name gets no proxy-status line; otherwise the line reads name, ";error=",
    // token.
    if (token != nullptr) {
        const char *name = nullptr;
        ssize name_len = 0;
        proxy_name(via, via_len, &name, &name_len);
        if (append(out, kProxyStatus) < 0 || buffer_append(out, name, name_len) < 0 ||
            append(out, kErrorParam) < 0 ||
            buffer_append(out, token, static_cast<ssize>(std::strlen(token))) < 0 ||
            append(out, "\r\n") < 0) {
            return -1;
        }
    }
    const AddedField &request_id = extras.request_id;
    if (request_id.name.data != nullptr &&
        (buffer_append(out, request_id.name.data, request_id.name.len) < 0 ||
         append(out, ": ") < 0 ||
         buffer_append(out, request_id.value.data, request_id.value.len) < 0 ||
         append(out, "\r\n") < 0)) {
        return -1;
    }
    if (extras.added.count > 0) {
        // Room for all the added lines is taken up front, since the writer calls below have no
        // result checked here.
        if (buffer_reserve(out, out->len + added_fields_size(extras.added)) < 0) {
            return -1;
        }
        HeadWriter w = HeadWriter::at_end(out);
        put_added_fields(w, extras.added);
        w.finish(out);
    }
    const ErrorPage *page = extras.page;
    if (page == nullptr) {
        // The tail also holds the blank line that ends the head, so nothing may be appended after
        // it.
        return append(out, kTail);
    }
    char digits[kMaxDecimalDigits];
    // write_decimal returns the end of what it wrote, so the difference is the digit count: 3 for
    // a body of 120 bytes.
    const ssize digits_len = write_decimal(digits, page->body_len) - digits;
    if (append(out, kContentType) < 0 ||
        buffer_append(out, page->content_type, page->content_type_len) < 0 ||
        append(out, "\r\n") < 0 || append(out, kContentLength) < 0 ||
        buffer_append(out, digits, digits_len) < 0 || append(out, kCloseEnd) < 0) {
        return -1;
    }
    // With extras.head set the body is left out, while content-length still states the page's full
    // size, as HTTP allows in an answer to HEAD.
    return extras.head ? 0 : buffer_append(out, page->body, page->body_len);
}
