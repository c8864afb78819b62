// The request head parser (http1/request_head): every accept or refuse
// decision equals the reference model of reference.h; an accepted head's
// spans lie inside the head, names are lowercase tokens, values are trimmed
// field values; and the re-read of an accepted head (used for chunked
// requests) finds the same pieces.
//
// Input: byte 0 = bytes already consumed before the head (mod 16), the rest
// = the buffered stream.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "http/incremental.h"
#include "http/syntax.h"
#include "http1/request_head.h"
#include "reference.h"

namespace {

// Maps each parser outcome to the model's verdict. The switch has no default; a value outside the
// listed ones falls through to abort, so it stops the run instead of passing as some verdict.
ref::Verdict as_ref(HeadResult r) {
    switch (r) {
    case HeadResult::kOk: return ref::Verdict::kOk;
    case HeadResult::kBadRequest: return ref::Verdict::k400;
    case HeadResult::kFieldsTooLarge: return ref::Verdict::k431;
    case HeadResult::kNotImplemented: return ref::Verdict::k501;
    case HeadResult::kIncrementalRefused: return ref::Verdict::k501Incremental;
    }
    std::abort();
}

// Tests a span against the half-open range [lo, hi). An empty span may sit at hi itself, so an
// empty value at the very end of the head passes.
bool inside(ssize off, ssize len, ssize lo, ssize hi) {
    return len >= 0 && off >= lo && off + len <= hi;
}

void check_field(const char *d, const FieldSpan &f, ssize pos, ssize head_end) {
    FUZZ_CHECK(inside(f.name_off, f.name_len, pos, head_end));
    FUZZ_CHECK(inside(f.value_off, f.value_len, pos, head_end));
    // The name ends at its colon, so a value starts at least one byte later: in "a:b" at offset 0
    // the name end is 1 and value_off is 2. With the range checks above, this also keeps the colon
    // read below inside the head.
    FUZZ_CHECK(f.name_len > 0 && f.value_off > f.name_off + f.name_len);
    for (ssize k = 0; k < f.name_len; k++) {
        const auto c = static_cast<unsigned char>(d[f.name_off + k]);
        FUZZ_CHECK(is_tchar(c) && !(c >= 'A' && c <= 'Z'));
    }
    FUZZ_CHECK(d[f.name_off + f.name_len] == ':');
    FUZZ_CHECK(is_field_value(d + f.value_off, f.value_len));
    if (f.value_len > 0) {
        // A one-byte value is tested twice as both edges; an empty one is skipped because its
        // last-byte index would fall before the span.
        for (char edge : {d[f.value_off], d[f.value_off + f.value_len - 1]}) {
            FUZZ_CHECK(edge != ' ' && edge != '\t');
        }
    }
}

// Empty spans match wherever they point, since an empty value has no bytes that could differ.
bool same_span(ssize a_off, ssize a_len, ssize b_off, ssize b_len) {
    return a_len == b_len && (a_len == 0 || a_off == b_off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const ssize pos = data[0] % 16;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pos), '\n');
    bytes.insert(bytes.end(), data + 1, data + size);
    ExactCopy buf(bytes.data(), bytes.size());
    // Parsing folds names inside buf, so this second copy keeps the bytes as they arrived, for the
    // model and for the in-place change check.
    const ExactCopy original(bytes.data(), bytes.size());
    char *d = buf.data();
    const ssize len = buf.size();

    ssize scan_from = pos;
    ssize head_end = -1;
    const HeadSearch search = find_request_head(d, pos, len, &scan_from, &head_end);
    if (search != HeadSearch::kFound) {
        FUZZ_CHECK(scan_from == len);
        bool bare_lf = false;
        for (ssize k = pos; k < len; k++) {
            // An LF at pos counts as bare whatever precedes it; testing k == pos first also avoids
            // reading d[-1] when pos is 0.
            bare_lf = bare_lf || (d[k] == '\n' && (k == pos || d[k - 1] != '\r'));
        }
        FUZZ_CHECK((search == HeadSearch::kBareLf) == bare_lf);
        // A bare LF takes precedence over the size limit, so size decides only without one.
        // Exactly kMaxHeadBytes is still not too large.
        if (!bare_lf) {
            FUZZ_CHECK((search == HeadSearch::kTooLarge) == (len - pos > kMaxHeadBytes));
        }
        return 0;
    }
    FUZZ_CHECK(head_end >= pos && head_end + 4 <= len);
    FUZZ_CHECK(std::memcmp(d + head_end, "\r\n\r\n", 4) == 0);
    // The reported terminator must be the first one. As k stays below head_end, the four bytes
    // compared always end inside the buffer.
    for (ssize k = pos; k < head_end; k++) {
        FUZZ_CHECK(std::memcmp(d + k, "\r\n\r\n", 4) != 0);
    }

    // Being static, it keeps the previous input's contents until the parser overwrites them.
    static RequestHead head;  // large: keep it off the stack
    const HeadResult result = parse_request_head(d, pos, head_end, &head);
    const ref::Verdict want =
        ref::request_head(reinterpret_cast<const unsigned char *>(original.data()), pos, head_end,
                          [](const unsigned char *v, std::ptrdiff_t n) {
                              return parse_incremental(reinterpret_cast<const char *>(v), n) == 1;
                          });
    // The kind of refusal must match too, so the order of the rules matters: a 129th field line
    // without a colon gives k400, not k431, because a line's own rules come before the line count.
    FUZZ_CHECK(as_ref(result) == want);
    // Nothing but field-name letters changes in place.
    for (ssize k = 0; k < len; k++) {
        FUZZ_CHECK(d[k] == original.data()[k] || d[k] == fold_ascii(original.data()[k]));
    }
    if (result != HeadResult::kOk) return 0;

    FUZZ_CHECK(head.method_off == pos && head.method_len > 0);
    FUZZ_CHECK(inside(head.target_off, head.target_len, pos, head_end) &&
               d[head.target_off] == '/');
    FUZZ_CHECK(head.field_count >= 0 && head.field_count <= kMaxFieldLines);
    FUZZ_CHECK(head.connection_count >= 0 && head.connection_count <= kMaxConnectionFields);
    FUZZ_CHECK(head.host_count <= 1 && head.content_length_count <= 1);
    FUZZ_CHECK(!(head.content_length_count > 0 && head.transfer_encoding_count > 0));
    // A Content-Length of 0 is a real length, so absence has to show as a negative value.
    FUZZ_CHECK((head.content_length >= 0) == (head.content_length_count == 1));
    FUZZ_CHECK(head.is_head == (head.method_len == 4 && std::memcmp(d + pos, "HEAD", 4) == 0));
    for (ssize k = 0; k < head.field_count; k++) check_field(d, head.fields[k], pos, head_end);
    if (head.host_count == 1) FUZZ_CHECK(inside(head.host_off, head.host_len, pos, head_end));

    // The second read runs on the buffer whose names the first parse may already have folded, and
    // fills its own struct so the two can be compared.
    static RequestHead again;
    FUZZ_CHECK(rescan_request_head(d, pos, head_end, &again));
    FUZZ_CHECK(again.method_off == head.method_off && again.method_len == head.method_len);
    FUZZ_CHECK(again.target_off == head.target_off && again.target_len == head.target_len);
    FUZZ_CHECK(same_span(again.host_off, again.host_len, head.host_off, head.host_len));
    FUZZ_CHECK(again.field_count == head.field_count);
    for (ssize k = 0; k < head.field_count; k++) {
        const FieldSpan &a = again.fields[k], &b = head.fields[k];
        FUZZ_CHECK(a.name_off == b.name_off && a.name_len == b.name_len);
        FUZZ_CHECK(same_span(a.value_off, a.value_len, b.value_off, b.value_len));
    }
    // Equal counts, with the bound checked earlier, keep the index valid in both arrays.
    FUZZ_CHECK(again.connection_count == head.connection_count);
    for (ssize k = 0; k < head.connection_count; k++) {
        const FieldSpan &a = again.connection_values[k], &b = head.connection_values[k];
        FUZZ_CHECK(same_span(a.value_off, a.value_len, b.value_off, b.value_len));
    }
    return 0;
}
