/*
 * Tests the incremental HTTP body decoder against a table of inputs, each with the decision, the
 * consumed bytes and the data it must give. feed() plays the connection: it asks body_next for a
 * step, checks it, commits it and moves on, keeping unconsumed bytes for the next piece. The table
 * runs three times, with the input whole, in small pieces and cut at random, because the way bytes
 * arrive may change the result only where a row says so. The remaining tests drive the decoder by
 * hand to look at single steps and at its counters, and check the status each error maps to.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace {

// Signed like the decoder's own lengths, so the comparisons below mix no signed and unsigned
// values.
ssize len_of(const std::string &s) { return static_cast<ssize>(s.size()); }

constexpr BodyLimits kRequest = request_body_limits(1 << 20);
// Small enough to show what counts towards the body limit. Plain size lines are free: chunks of 3
// and 5 fit exactly. An extension counts with its semicolon: ";a", "abcd" and ";bc" make 2 + 4 + 3
// = 9, one too many. A trailer line counts with its CR LF: "abc" and "t: v" make 3 + 6 = 9.
constexpr BodyLimits kRequestSmallBody = request_body_limits(8);
// The limits in the rows of kResponseBodyLimits.
// clang-format off
constexpr BodyLimits kNoCounts = {kResponseChunkLineMaxLf, kChunkLineWait, kBodyNoLimit,
                                  kBodyNoLimit,            kMaxTrailerBytes, kBodyNoLimit};
// clang-format on

struct Outcome {
    // Stays kNeedMore when the input runs out before the decoder reaches an end or an error.
    BodyEvent end = BodyEvent::kNeedMore;
    BodyError error = BodyError::kNone;
    ssize consumed = 0;   // bytes of committed spans
    std::string data;     // the data spans, in order
    ssize error_len = 0;  // len of the error step
};

// Drives the decoder like a connection does: bytes arrive in pieces ending
// at `cuts`, the unconsumed ones are kept (flush against a guard page when
// they fit) and presented again with the next piece.
Outcome feed(const BodyLimits &limits, BodyFraming framing, ssize length, const std::string &input,
             const std::vector<std::size_t> &cuts) {
    // The cuts must ascend and end with input.size(). No more than the bytes before the previous
    // cut can have been consumed, so the subtraction below cannot wrap around; unsorted cuts would
    // break that.
    BodyDecoder d;
    body_begin(&d, framing, length);
    Outcome o;
    std::string spans;
    GuardedBytes guarded;
    for (const std::size_t cut : cuts) {
        const std::string pending = input.substr(static_cast<std::size_t>(o.consumed),
                                                 cut - static_cast<std::size_t>(o.consumed));
        // The guard page starts right after the last byte at hand, so a decoder that reads past
        // `avail` faults instead of seeing the next piece too early. Longer rests are passed from
        // the string itself, without that check.
        const char *p = pending.size() <= 16384
                            ? guarded.place(pending, GuardedBytes::Guard::kAfter)
                            : pending.data();
        ssize avail = len_of(pending);
        for (;;) {
            const BodyStep s = body_next(&d, &limits, p, avail);
            // Asking twice without a commit must give the same step: body_next only looks, and
            // body_commit alone moves the decoder on.
            const BodyStep again = body_next(&d, &limits, p, avail);
            EXPECT_TRUE(s.event == again.event && s.error == again.error && s.len == again.len &&
                        s.size == again.size);
            // Waiting consumes nothing. The bytes from o.consumed on are presented again, with
            // more behind them, at the next cut.
            if (s.event == BodyEvent::kNeedMore) {
                EXPECT_EQ(s.len, 0);
                break;
            }
            if (s.event == BodyEvent::kDone || s.event == BodyEvent::kError) {
                // The final step is not committed. On an error its length is kept apart in
                // error_len and not added to consumed, so consumed is the offset where the refused
                // bytes begin.
                o.end = s.event;
                o.error = s.error;
                o.error_len = s.len;
                EXPECT_EQ(s.event == BodyEvent::kDone, body_done(&d));
                // The committed spans put together must be the input's own prefix: no byte
                // skipped, repeated or reordered.
                EXPECT_EQ(spans, input.substr(0, static_cast<std::size_t>(o.consumed)));
                return o;
            }
            EXPECT_EQ(s.error, BodyError::kNone);
            // Stops here, since an empty span would loop forever and one longer than `avail` would
            // move p past the bytes at hand.
            if (s.len < 1 || s.len > avail) {
                ADD_FAILURE() << "span of " << s.len << " with " << avail << " at hand";
                return o;
            }
            // Framing is reported only as whole lines, through the LF, while data may come in
            // parts.
            if (body_is_framing(s.event)) {
                EXPECT_EQ(p[s.len - 1], '\n');
            } else {
                o.data.append(p, static_cast<std::size_t>(s.len));
            }
            spans.append(p, static_cast<std::size_t>(s.len));
            body_commit(&d, s);
            p += s.len;
            avail -= s.len;
            o.consumed += s.len;
        }
    }
    EXPECT_EQ(spans, input.substr(0, static_cast<std::size_t>(o.consumed)));
    return o;
}

std::vector<std::size_t> whole(const std::string &input) { return {input.size()}; }

// One byte at a time; 257 at a time for inputs too long for that.
std::vector<std::size_t> small_pieces(const std::string &input) {
    // Each piece copies and presents all the pending bytes again, so single bytes would be slow
    // for the longest inputs. The 4096 chunk row has 4096 * 6 + 5 = 24581 bytes and goes in steps
    // of 257.
    const std::size_t step = input.size() <= 20000 ? 1 : 257;
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < input.size(); at += step) {
        cuts.push_back(at);
    }
    cuts.push_back(input.size());
    return cuts;
}

std::vector<std::size_t> random_pieces(const std::string &input, std::mt19937 &rng) {
    std::vector<std::size_t> cuts;
    if (!input.empty()) {
        // Cuts may be 0 or equal to each other. The decoder then sees no bytes at all, or the same
        // pending bytes a second time, and neither may change the outcome.
        std::uniform_int_distribution<std::size_t> at(0, input.size());
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 24)(rng);
        for (std::size_t i = 0; i < n; i++) {
            cuts.push_back(at(rng));
        }
    }
    cuts.push_back(input.size());
    // feed() needs ascending cuts; input.size() is the largest value possible, so it stays last.
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// ---- inputs ------------------------------------------------------------------------

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// A chunk-size line of `total` bytes through its LF, for a chunk of 5.
std::string size_line(std::size_t total) {
    // The prefix has 4 bytes and the CR LF 2, so total must be at least 6. For 8193 that is 8187
    // times x, with the LF at offset 8192.
    std::string line = "5;a=";
    line.append(total - line.size() - 2, 'x');
    return line + "\r\n";
}

// Each trailer line is 6 bytes, so the input is 3 + 6 * lines + 2 bytes long and line n starts at
// offset 3 + 6 * (n - 1).
std::string last_chunk_with_trailers(int lines) {
    return "0\r\n" + repeat("t: v\r\n", lines) + "\r\n";
}

// The last chunk, then one trailer line of `line_bytes` through its LF, then
// the empty line.
std::string one_long_trailer(std::size_t line_bytes) {
    // The 5 bytes taken off are "t: " and the line's CR LF. The empty line adds 2 more to the
    // trailer section but is not part of line_bytes.
    return "0\r\nt: " + std::string(line_bytes - 5, 'v') + "\r\n\r\n";
}

// The rows fill this by position. A trailing error_len is given only where the refused step has a
// length, as for a complete line that breaks a limit: the 4097th chunk's "1" line gives 3.
struct Expect {
    BodyEvent end;
    BodyError error;
    ssize consumed;
    std::string data;
    ssize error_len = 0;
};

// `limits` points to one of the constants, which outlive the table. Of `pieces` only the first
// entry is used, and an empty list means the split must not matter.
struct Case {
    const char *name;
    const BodyLimits *limits;
    BodyFraming framing;
    ssize length;
    std::string input;
    Expect whole;
    // Fed in small pieces, where that changes the decision (a long line
    // refused before its LF arrives); else the same as whole.
    std::vector<Expect> pieces = {};
};

constexpr BodyEvent kNeed = BodyEvent::kNeedMore;
constexpr BodyEvent kDone = BodyEvent::kDone;
constexpr BodyEvent kErr = BodyEvent::kError;
constexpr BodyError kOk = BodyError::kNone;
constexpr BodyFraming kLen = BodyFraming::kLength;
constexpr BodyFraming kChunk = BodyFraming::kChunked;

std::vector<Case> cases() {
    // The largest chunk size accepted, 15 hex digits; 800000000000000, one more, is refused as
    // malformed. The line is 17 bytes, so with "ab" 19 are consumed while the decoder waits for
    // the rest.
    const std::string max_size = "7FFFFFFFFFFFFFF\r\nab";
    const std::string l8193 = size_line(8193) + "hello\r\n0\r\n\r\n";
    // At hand as a whole, the LF is found too far out and the line is malformed. In small pieces
    // 8193 bytes arrive without an LF first, and the line is refused as too long.
    const std::string l8194 = size_line(8194) + "hello\r\n0\r\n\r\n";
    const std::string l8192 = size_line(8192) + "hello\r\n0\r\n\r\n";
    const std::string chunks4096 = repeat("1\r\nx\r\n", 4096) + "0\r\n\r\n";
    // The last chunk is not counted, so 4096 chunks and their "0" line pass. Here the 4097th size
    // line is refused after 4096 * 6 = 24576 consumed bytes, before its data.
    const std::string chunks4097 = repeat("1\r\nx\r\n", 4097) + "0\r\n\r\n";
    const std::string trailers128 = last_chunk_with_trailers(128);
    const std::string trailers129 = last_chunk_with_trailers(129);
    const std::string trailer_full = one_long_trailer(65534);  // 65534 + 2 = 65536
    const std::string trailer_over = one_long_trailer(65535);  // its end takes it to 65537
    // Longer than the whole section may be. With its LF at hand the line is a kTrailerOverflow; in
    // pieces the wait for the LF is given up earlier, with kTrailerTooLarge. Both leave only the 3
    // bytes of the last chunk's line consumed.
    const std::string trailer_long = one_long_trailer(70000);
    // One case a line.
    // clang-format off
    return {
        // known length and until close
        {"length whole", &kRequest, kLen, 5, "hello", {kDone, kOk, 5, "hello"}},
        {"length leaves the next request", &kRequest, kLen, 5, "helloGET /", {kDone, kOk, 5, "hello"}},
        {"length short", &kRequest, kLen, 5, "hel", {kNeed, kOk, 3, "hel"}},
        {"length zero", &kRequest, kLen, 0, "abc", {kDone, kOk, 0, ""}},
        {"until close", &kResponseBodyLimits, BodyFraming::kUntilClose, 0, "abc\r\n0\r\n\r\n",
         {kNeed, kOk, 10, "abc\r\n0\r\n\r\n"}},
        // chunked
        {"two chunks", &kRequest, kChunk, 0, "3\r\nabc\r\n5\r\n12345\r\n0\r\n\r\n",
         {kDone, kOk, 23, "abc12345"}},
        {"last chunk only", &kRequest, kChunk, 0, "0\r\n\r\nNEXT", {kDone, kOk, 5, ""}},
        {"extensions and trailers", &kResponseBodyLimits, kChunk, 0,
         "3;a=\"b c\";d\r\nabc\r\n0;x=y\r\nT: 1\r\nU:\r\n\r\n", {kDone, kOk, 37, "abc"}},
        {"leading zeros", &kRequest, kChunk, 0, "0000000000000000000003\r\nabc\r\n0\r\n\r\n",
         {kDone, kOk, 34, "abc"}},
        {"largest size", &kResponseBodyLimits, kChunk, 0, max_size, {kNeed, kOk, 19, "ab"}},
        {"largest size meets the body limit", &kRequest, kChunk, 0, max_size,
         {kErr, BodyError::kDataTooLarge, 0, "", 17}},
        {"size too large", &kResponseBodyLimits, kChunk, 0, "800000000000000\r\n",
         {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"malformed extension", &kRequest, kChunk, 0, "3;\r\nabc", {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"space before CR", &kRequest, kChunk, 0, "3 \r\nabc", {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"bare LF", &kRequest, kChunk, 0, "3\nabc", {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"LF first", &kRequest, kChunk, 0, "\nabc", {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"no digit", &kRequest, kChunk, 0, "\r\n", {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"size line unfinished", &kRequest, kChunk, 0, "3;a", {kNeed, kOk, 0, ""}},
        {"data not followed by CR LF", &kRequest, kChunk, 0, "3\r\nabcXY",
         {kErr, BodyError::kChunkEndMalformed, 6, "abc"}},
        {"one wrong byte waits", &kRequest, kChunk, 0, "3\r\nabcX", {kNeed, kOk, 6, "abc"}},
        // chunk-size line limits: a request's LF may lie 8192 bytes from
        // the line start, a response's 8191; both wait for 8192 bytes
        {"request line of 8193", &kRequest, kChunk, 0, l8193, {kDone, kOk, len_of(l8193), "hello"}},
        {"request line of 8194", &kRequest, kChunk, 0, l8194,
         {kErr, BodyError::kChunkLineMalformed, 0, ""},
         {{kErr, BodyError::kChunkLineTooLong, 0, ""}}},
        {"response line of 8192", &kResponseBodyLimits, kChunk, 0, l8192,
         {kDone, kOk, len_of(l8192), "hello"}},
        {"response line of 8193", &kResponseBodyLimits, kChunk, 0, l8193,
         {kErr, BodyError::kChunkLineMalformed, 0, ""}},
        {"8192 bytes without LF wait", &kRequest, kChunk, 0, std::string(8192, '1'), {kNeed, kOk, 0, ""}},
        {"8193 bytes without LF", &kResponseBodyLimits, kChunk, 0, std::string(8193, '1'),
         {kErr, BodyError::kChunkLineTooLong, 0, ""}},
        // the de-chunked total
        {"body exactly at its limit", &kRequestSmallBody, kChunk, 0, "3\r\nabc\r\n5\r\n12345\r\n0\r\n\r\n",
         {kDone, kOk, 23, "abc12345"}},
        {"body one byte over", &kRequestSmallBody, kChunk, 0, "3\r\nabc\r\n6\r\n123456\r\n0\r\n\r\n",
         {kErr, BodyError::kDataTooLarge, 8, "abc", 3}},
        // extensions and trailer lines count towards the same limit
        {"framing within the limit", &kRequestSmallBody, kChunk, 0, "3;a\r\nabc\r\n0;b\r\n\r\n",
         {kDone, kOk, 17, "abc"}},
        {"extension past the limit", &kRequestSmallBody, kChunk, 0, "3;abcdef\r\nabc\r\n0\r\n\r\n",
         {kErr, BodyError::kDataTooLarge, 0, "", 10}},
        {"last chunk's extension past the limit", &kRequestSmallBody, kChunk, 0,
         "4;a\r\nabcd\r\n0;bc\r\n\r\n", {kErr, BodyError::kDataTooLarge, 11, "abcd", 6}},
        {"trailer line past the limit", &kRequestSmallBody, kChunk, 0, "3\r\nabc\r\n0\r\nt: v\r\n\r\n",
         {kErr, BodyError::kDataTooLarge, 11, "abc", 6}},
        // counts
        {"4096 chunks", &kRequest, kChunk, 0, chunks4096,
         {kDone, kOk, len_of(chunks4096), std::string(4096, 'x')}},
        {"4097th chunk", &kResponseBodyLimits, kChunk, 0, chunks4097,
         {kErr, BodyError::kTooManyChunks, 4096 * 6, std::string(4096, 'x'), 3}},
        {"chunks without a count limit", &kNoCounts, kChunk, 0, chunks4097,
         {kDone, kOk, len_of(chunks4097), std::string(4097, 'x')}},
        {"128 trailer lines", &kRequest, kChunk, 0, trailers128, {kDone, kOk, len_of(trailers128), ""}},
        {"129th trailer line", &kRequest, kChunk, 0, trailers129,
         {kErr, BodyError::kTooManyTrailerLines, 3 + 128 * 6, "", 6}},
        {"trailer lines without a count limit", &kNoCounts, kChunk, 0, trailers129,
         {kDone, kOk, len_of(trailers129), ""}},
        // the trailer section's bytes, its empty line included
        {"trailer section of 65536", &kRequest, kChunk, 0, trailer_full,
         {kDone, kOk, len_of(trailer_full), ""}},
        {"trailer section of 65537", &kRequest, kChunk, 0, trailer_over,
         {kErr, BodyError::kTrailerOverflow, 3 + 65535, ""}},
        {"trailer line past the section", &kResponseBodyLimits, kChunk, 0, trailer_long,
         {kErr, BodyError::kTrailerOverflow, 3, ""},
         {{kErr, BodyError::kTrailerTooLarge, 3, ""}}},
        {"trailer bare LF", &kRequest, kChunk, 0, "0\r\nt: 1\n\r\n",
         {kErr, BodyError::kTrailerLineMalformed, 3, ""}},
        {"trailer LF first", &kRequest, kChunk, 0, "0\r\n\n", {kErr, BodyError::kTrailerLineMalformed, 3, ""}},
        {"trailer unfinished", &kRequest, kChunk, 0, "0\r\nt: 1\r", {kNeed, kOk, 3, ""}},
    };
    // clang-format on
}

// Checks field by field, so a failure shows which part differs. Errors are compared by name to
// make the message readable.
void expect_outcome(const Outcome &got, const Expect &want) {
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(want.end));
    EXPECT_EQ(body_error_name(got.error), std::string(body_error_name(want.error)));
    EXPECT_EQ(got.consumed, want.consumed);
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.error_len, want.error_len);
}

// The same comparison without reporting: a random split may match either of two outcomes, so a
// first mismatch is no failure yet.
bool same(const Outcome &got, const Expect &want) {
    return got.end == want.end && got.error == want.error && got.consumed == want.consumed &&
           got.data == want.data && got.error_len == want.error_len;
}

TEST(BodyDecoder, Whole) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        expect_outcome(feed(*c.limits, c.framing, c.length, c.input, whole(c.input)), c.whole);
    }
}

TEST(BodyDecoder, SmallPieces) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Rows without an entry in `pieces` must end exactly as they do when whole.
        expect_outcome(feed(*c.limits, c.framing, c.length, c.input, small_pieces(c.input)),
                       c.pieces.empty() ? c.whole : c.pieces[0]);
    }
}

// Any split gives one of the two decisions above, and the same data.
TEST(BodyDecoder, RandomPieces) {
    // The fixed seed makes a failure repeatable. All rows draw from this one generator, so adding
    // or moving a row changes the cuts of the rows after it.
    std::mt19937 rng(1913);
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 12; round++) {
            const Outcome got =
                feed(*c.limits, c.framing, c.length, c.input, random_pieces(c.input, rng));
            EXPECT_TRUE(same(got, c.whole) || (!c.pieces.empty() && same(got, c.pieces[0])))
                << "ended " << static_cast<int>(got.end) << " " << body_error_name(got.error)
                << " after " << got.consumed;
        }
    }
}

// The spans come in order, each named: what a relay writes and what a
// collector keeps.
TEST(BodyDecoder, EventsOfAChunkedBody) {
    const std::string input = "3;e\r\nabc\r\n0\r\nT: 1\r\n\r\n";
    BodyDecoder d;
    body_begin(&d, BodyFraming::kChunked, 0);
    struct Want {
        BodyEvent event;
        std::string span;
        ssize size;
    };
    // The third value is the step's size: the chunk's length on a size line, here 3 and then 0 for
    // the last chunk, and 0 on every other event.
    const std::vector<Want> want = {
        {BodyEvent::kChunkLine, "3;e\r\n", 3},
        {BodyEvent::kData, "abc", 0},
        {BodyEvent::kChunkEnd, "\r\n", 0},
        {BodyEvent::kChunkLine, "0\r\n", 0},
        {BodyEvent::kTrailerLine, "T: 1\r\n", 0},
        {BodyEvent::kTrailerEnd, "\r\n", 0},
        {BodyEvent::kDone, "", 0},
    };
    const char *p = input.data();
    ssize avail = len_of(input);
    for (const Want &w : want) {
        const BodyStep s = body_next(&d, &kResponseBodyLimits, p, avail);
        EXPECT_EQ(static_cast<int>(s.event), static_cast<int>(w.event));
        EXPECT_EQ(std::string(p, static_cast<std::size_t>(s.len)), w.span);
        EXPECT_EQ(s.size, w.size);
        // Unlike feed(), this commits the kDone step too, and the counters below must still hold
        // after it.
        body_commit(&d, s);
        p += s.len;
        avail -= s.len;
    }
    EXPECT_EQ(d.chunk_count, 1);
    EXPECT_EQ(d.trailer_count, 1);
    // The trailer line's 6 bytes and the empty line's 2; the "0" line before them is not included.
    EXPECT_EQ(d.trailer_bytes, 8);
}

// Chunk data is reported as far as it is at hand, never past the chunk.
TEST(BodyDecoder, DataSpansFollowTheBytesAtHand) {
    BodyDecoder d;
    body_begin(&d, BodyFraming::kChunked, 0);
    // The size is hexadecimal: "a" announces the 10 digits that follow.
    const std::string input = "a\r\n0123456789\r\n";
    BodyStep s = body_next(&d, &kRequest, input.data(), len_of(input));
    body_commit(&d, s);
    // Offset 3 is just past the size line. With 4 of the 10 bytes at hand the span is 4 and leaves
    // 6.
    s = body_next(&d, &kRequest, input.data() + 3, 4);
    EXPECT_EQ(s.event, BodyEvent::kData);
    EXPECT_EQ(s.len, 4);
    body_commit(&d, s);
    EXPECT_EQ(d.remaining, 6);
    // 15 - 7 = 8 bytes are at hand, but the span stops at the 6 that belong to the chunk and
    // leaves the CR LF to the next step.
    s = body_next(&d, &kRequest, input.data() + 7, len_of(input) - 7);
    EXPECT_EQ(s.len, 6);
    body_commit(&d, s);
    EXPECT_EQ(d.phase, BodyPhase::kChunkEnd);
}

// An uncommitted step leaves the decoder where it was (a caller whose write
// failed); the close is the proper end only of an until-close body.
TEST(BodyDecoder, UncommittedStepsAndTheClose) {
    BodyDecoder d;
    body_begin(&d, BodyFraming::kLength, 4);
    const BodyStep s = body_next(&d, &kResponseBodyLimits, "abcd", 4);
    EXPECT_EQ(s.len, 4);
    EXPECT_FALSE(body_done(&d));
    // All 4 bytes are still owed, because the step above was never committed.
    EXPECT_EQ(d.remaining, 4);
    EXPECT_FALSE(body_ends_at_close(&d));
    // body_begin sets the same decoder up afresh, whatever its last body had left open.
    body_begin(&d, BodyFraming::kUntilClose, 0);
    EXPECT_TRUE(body_ends_at_close(&d));
    // With no bytes at hand a null pointer is allowed. Even then an until-close body only asks for
    // more: the decoder cannot see the close, so the caller has to ask body_ends_at_close.
    EXPECT_EQ(body_next(&d, &kResponseBodyLimits, nullptr, 0).event, BodyEvent::kNeedMore);
}

// Where a row of the table has two outcomes, the status depends on how the bytes arrived: the 8194
// byte size line and the 70000 byte trailer line are both 400 when whole and 413 in small pieces.
TEST(BodyErrorStatus, Cases) {
    const std::vector<std::pair<BodyError, unsigned>> cases = {
        {BodyError::kChunkLineTooLong, 413},     {BodyError::kChunkLineMalformed, 400},
        {BodyError::kTooManyChunks, 413},        {BodyError::kDataTooLarge, 413},
        {BodyError::kChunkEndMalformed, 400},    {BodyError::kTrailerTooLarge, 413},
        {BodyError::kTrailerLineMalformed, 400}, {BodyError::kTrailerOverflow, 400},
        {BodyError::kTooManyTrailerLines, 413},
    };
    for (const auto &[error, status] : cases) {
        EXPECT_EQ(body_error_status(error), status) << body_error_name(error);
    }
}

}  // namespace
