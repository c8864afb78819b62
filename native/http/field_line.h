// Field lines of a message head, shared by the request and the response head
// parsers (Python-free): one validating scan per line, the split of a line
// already validated, and the two field values both sides judge themselves
// (Content-Length digits, a lone "chunked").
#pragma once
#include "core/ssize.h"

struct FieldLineSpans {
    ssize name_off, name_len;    // the field name, lowercase after a scan
    ssize value_off, value_len;  // the value without surrounding SP and HTAB
    ssize cr;                    // the CR of the line's CR LF
};

// Scans the field line starting at data[line] of a head whose final CR LF
// CR LF starts at data[head_end]: the name must be a non-empty token directly
// followed by ":" and is folded to lowercase in place; the value must consist
// of field-value bytes; the line must end in CR LF (a bare CR is no line end,
// RFC 9112 section 2.2; a line starting with SP or HTAB, obsolete folding,
// fails the token test). True and `f` filled, or false. Reads nothing beyond
// data[head_end + 1]. On false, name bytes may already be folded.
bool scan_field_line(char *data, ssize line, ssize head_end, FieldLineSpans *f);

// The spans of a line that scan_field_line accepted before (no validation).
void split_field_line(const char *data, ssize line, ssize head_end, FieldLineSpans *f);

// Connection fields accepted in one head, on either side.
inline constexpr ssize kMaxConnectionFields = 128;

// Longest Content-Length value, in digits (leading zeros included): 18 digits
// cannot overflow a 64-bit size.
inline constexpr ssize kMaxContentLengthDigits = 18;

// A Content-Length value: 1 to 18 decimal digits. The value, or -1.
ssize parse_content_length(const char *p, ssize len);

// True when a Transfer-Encoding value is exactly "chunked", in any case.
bool is_lone_chunked(const char *p, ssize len);
