// The response head parser and rewriter (http1/response_head): the
// decision (malformed or not), the body mode, the flags and the exact bytes
// of the rewritten head equal the reference model of reference.h; the head
// arriving in two pieces gives the same result as arriving whole.
//
// Input: byte 0 = context (bit 0 HEAD request, bit 1 HTTP/1.0 client, bit 2
// client closes after the response, bits 3-7 interim heads already seen),
// byte 1 = where the bytes split (mod the length), the rest = the stream.
#include <cstdint>
#include <string>

#include "core/byte_buffer.h"
#include "fuzz_support.h"
#include "http/framing.h"
#include "http1/response_head.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const ResponseContext ctx{data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 1};
    const int interim_before = (data[0] >> 3) % 18;
    ExactCopy buf(data + 2, size - 2);
    const ExactCopy original(data + 2, size - 2);
    char *d = buf.data();
    const ssize len = buf.size();
    const ssize split = len > 0 ? data[1] % (len + 1) : 0;

    ByteBuffer out{};
    ResponseHead head{};
    ssize scan_from = 0;
    int interim = interim_before;
    // An LF without its CR before the head's end can never end a line: the
    // parser refuses it as soon as it has seen one, before the terminator.
    auto bare_lf = [&](ssize n) {
        for (ssize k = 0; k < n; k++) {
            if (original.data()[k] == '\n' && (k == 0 || original.data()[k - 1] != '\r')) {
                return true;
            }
        }
        return false;
    };
    // First the bytes before the split, then all of them, as two receives.
    ResponseHeadResult result =
        parse_response_head(d, 0, split, &scan_from, &interim, ctx, &out, &head);
    if (result == ResponseHeadResult::kMalformed && find_head_end(original.data(), 0, split) < 0) {
        // Refused before its end arrived: only for a bare LF or a head too long.
        FUZZ_CHECK(bare_lf(split) || split > kMaxResponseHeadWait);
        buffer_free(&out);
        return 0;
    }
    if (result == ResponseHeadResult::kIncomplete) {
        FUZZ_CHECK(scan_from == split && interim == interim_before);
        result = parse_response_head(d, 0, len, &scan_from, &interim, ctx, &out, &head);
    }
    FUZZ_CHECK(result != ResponseHeadResult::kNoMemory);

    const ssize end = find_head_end(original.data(), 0, len);
    // A terminator in the first three bytes, split across the receives, is
    // found only by a later one (the resumed search starts past it).
    const bool hidden = end >= 0 && end < 3 && split < end + 4 && split > 0;
    if (end < 0 || hidden) {
        if (result == ResponseHeadResult::kIncomplete) {
            FUZZ_CHECK(len <= kMaxResponseHeadWait && !bare_lf(len));
        } else if (!hidden) {
            FUZZ_CHECK(result == ResponseHeadResult::kMalformed &&
                       (len > kMaxResponseHeadWait || bare_lf(len)));
        }
        buffer_free(&out);
        return 0;
    }
    int want_interim = interim_before;
    const ref::Response want = ref::response_head(
        reinterpret_cast<const unsigned char *>(original.data()), 0, end, &want_interim,
        ctx.request_is_head != 0, ctx.client_http10 != 0, ctx.client_close != 0);
    FUZZ_CHECK((result == ResponseHeadResult::kMalformed) == want.malformed);
    if (!want.malformed) {
        FUZZ_CHECK(result == ResponseHeadResult::kHead);
        FUZZ_CHECK(interim == want_interim);
        FUZZ_CHECK(head.status == want.status && static_cast<int>(head.body) == want.body);
        FUZZ_CHECK(head.remaining == want.remaining);
        FUZZ_CHECK((head.close_after != 0) == want.close_after);
        FUZZ_CHECK((head.chunked != 0) == want.chunked);
        FUZZ_CHECK((head.client_close != 0) == want.client_close);
        FUZZ_CHECK((head.relay != 0) == want.relay);
        FUZZ_CHECK(head.next == end + 4);
        FUZZ_CHECK(std::string(out.data, static_cast<size_t>(out.len)) == want.out);
    }
    buffer_free(&out);
    return 0;
}
