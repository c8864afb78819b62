/*
 * Checks the HTTP syntax predicates byte by byte, through tables of accepted and refused strings,
 * and against simple models on random input. The reference functions restate the character classes
 * and the splitting of comma lists without calling the code under test, so a mistake in one is
 * unlikely to be hidden by the other. The managed names sit in one array that drives both the
 * spelling tests and the random test. The predicates take a pointer and a signed length, so inputs
 * may hold NUL bytes and some tests pass a negative length. The one that folds case writes into
 * its buffer, which is why its callers hand it a copy.
 */
#include "http/syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace {

ssize len_of(const std::string &s) { return static_cast<ssize>(s.size()); }

// Gives a string of length one even for value 0, where a C string literal would come out empty.
std::string byte(unsigned v) { return std::string(1, static_cast<char>(v)); }

// Independent statement of the token characters, for comparison with the
// table the code uses.
bool reference_tchar(unsigned c) {
    // The search length leaves out the terminating NUL, so the 15 listed marks are compared and
    // nothing else.
    static const char kPunct[] = "!#$%&'*+-.^_`|~";
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum || (c != 0 && std::memchr(kPunct, static_cast<int>(c), sizeof(kPunct) - 1));
}

// Tab is the one control byte let in. Values from 0x80 to 0xFF pass because only 0x7F is excluded
// above the space.
bool reference_field_value_byte(unsigned c) { return c == 0x09 || (c >= 0x20 && c != 0x7F); }

// ---- character classes ------------------------------------------------------

struct BoundaryRow {
    unsigned value;
    bool tchar;
    bool field_value;  // also qdtext and quoted-pair in chunk extensions
    // True in the rows up to 0x20, including NUL and other control bytes, so trimming covers more
    // than space and tab. 0x7F is a control byte too but stays.
    bool trimmed;      // dropped from the ends of a list element
};

// The byte values where the classes change.
const BoundaryRow kBoundaries[] = {
    {0x00, false, false, true}, {0x09, false, true, true},  {0x1F, false, false, true},
    {0x20, false, true, true},  {0x7E, true, true, false},  {0x7F, false, false, false},
    {0x80, false, true, false}, {0xFF, false, true, false},
};

TEST(SyntaxClasses, BoundaryBytes) {
    // No row is a comma, double quote or backslash. Those would change the structure of the
    // strings built below instead of being plain content, and one expected value per class would
    // no longer do.
    for (const BoundaryRow &row : kBoundaries) {
        SCOPED_TRACE(row.value);
        const std::string b = byte(row.value);
        EXPECT_EQ(is_tchar(static_cast<unsigned char>(row.value)), row.tchar ? 1 : 0);
        EXPECT_EQ(is_field_value(b.data(), 1), row.field_value ? 1 : 0);
        EXPECT_EQ(is_field_value_byte(static_cast<unsigned char>(row.value)),
                  row.field_value ? 1 : 0);

        // The leading "a" is a valid token byte, so the row's byte alone decides the result. The
        // string is not const because lowercase_token folds in place.
        std::string name = "a" + b;
        EXPECT_EQ(lowercase_token(name.data(), 2), row.tchar ? 1 : 0);

        // As a chunk-extension name, token value, quoted byte and escaped byte.
        EXPECT_EQ(is_chunk_ext((";" + b).data(), 2), row.tchar ? 1 : 0);
        const std::string token_value = ";a=" + b;
        EXPECT_EQ(is_chunk_ext(token_value.data(), len_of(token_value)), row.tchar ? 1 : 0);
        const std::string quoted = ";a=\"" + b + "\"";
        EXPECT_EQ(is_chunk_ext(quoted.data(), len_of(quoted)), row.field_value ? 1 : 0);
        // A backslash does not widen what is allowed: the escaped byte has to pass the same class
        // as an unescaped one, so 0x1F is refused here and 0xFF accepted.
        const std::string pair = ";a=\"\\" + b + "\"";
        EXPECT_EQ(is_chunk_ext(pair.data(), len_of(pair)), row.field_value ? 1 : 0);

        // Trimming at both ends of a list element.
        const std::string element = b + "x" + b;
        // With 0x20 the element " x " shrinks to "x" and matches. With 0x7E it stays "~x~" and
        // does not.
        EXPECT_EQ(list_has_token(element.data(), len_of(element), "x", 1), row.trimmed ? 1 : 0);
        EXPECT_EQ(connection_lists(element.data(), len_of(element), "x", 1), row.trimmed ? 1 : 0);
    }
}

TEST(SyntaxClasses, EveryByteMatchesTheDefinition) {
    // The counter is wider than a byte so that the loop can reach 256 and end; an unsigned char
    // would wrap from 255 to 0.
    for (unsigned c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(is_tchar(static_cast<unsigned char>(c)) != 0, reference_tchar(c));
        EXPECT_EQ(is_field_value_byte(static_cast<unsigned char>(c)) != 0,
                  reference_field_value_byte(c));
    }
}

// ---- field names and values ---------------------------------------------------

TEST(LowercaseToken, Cases) {
    struct Case {
        std::string in;
        int result;
        std::string folded;  // buffer content afterwards, when accepted
    };
    // Strings with an embedded NUL are built with an explicit length, since the plain literal
    // would stop at the NUL and test a shorter name.
    const std::vector<Case> cases = {
        {"Content-Length", 1, "content-length"},
        {"X-Forwarded-FOR", 1, "x-forwarded-for"},
        {"!#$%&'*+-.^_`|~09", 1, "!#$%&'*+-.^_`|~09"},
        {"AZaz", 1, "azaz"},
        {"`", 1, "`"},
        {"@", 0, ""},  // the other neighbours of the letter ranges are not tokens
        {"[", 0, ""},
        {"{", 0, ""},
        {"", 0, ""},
        {"Host Name", 0, ""},
        {"host:", 0, ""},
        {std::string("ho\0st", 5), 0, ""},
        {"ho\x80st", 0, ""},
        {"\"quoted\"", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Folding happens in this copy, so is_token below still sees the name as it was written in
        // the table.
        std::string buf = c.in;
        EXPECT_EQ(lowercase_token(buf.data(), len_of(buf)), c.result);
        EXPECT_EQ(is_token(c.in.data(), len_of(c.in)), c.result);
        // After a refusal the buffer's content is left unchecked, so callers should not rely on it
        // being either folded or unchanged.
        if (c.result == 1) {
            EXPECT_EQ(buf, c.folded);
        }
    }
    // A negative length is refused just as the empty name is, and the byte must not be written.
    char untouched = 'X';
    EXPECT_EQ(lowercase_token(&untouched, -1), 0);
    EXPECT_EQ(untouched, 'X');
}

TEST(IsFieldValue, Cases) {
    struct Case {
        std::string in;
        int result;
    };
    const std::vector<Case> cases = {
        {"", 1},         {"\t", 1}, {" ", 1},  {"~", 1},    {"\xff", 1}, {"a b\tc\x80", 1},
        {byte(0x00), 0}, {"\n", 0}, {"\r", 0}, {"\x1f", 0}, {"\x7f", 0}, {"ok\r\nx: 1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_field_value(c.in.data(), len_of(c.in)), c.result);
    }
    // A negative length counts as empty, and an empty value is valid. A result of 1 shows that the
    // newline was not examined, as it would be refused with length 1.
    EXPECT_EQ(is_field_value("\n", -5), 1);
}

// ---- managed header set ---------------------------------------------------------

const char *const kManagedNames[] = {
    "te",
    "via",
    "host",
    "trailer",
    "upgrade",
    "forwarded",
    "connection",
    "keep-alive",
    "content-length",
    "x-forwarded-for",
    "x-forwarded-host",
    "transfer-encoding",
    "x-forwarded-proto",
    "proxy-authenticate",
    "proxy-authorization",
};

TEST(IsManagedHeader, EveryMemberAndItsNeighbours) {
    for (const char *member : kManagedNames) {
        const std::string name = member;
        SCOPED_TRACE(name);
        EXPECT_EQ(is_managed_header(name.data(), len_of(name)), 1);

        // Each variant is one small edit away from a member and is not itself a member: "host"
        // gives "Host", "hosts", "hos" and "hosx". Keep that true when adding a name, or the
        // expected 0 becomes wrong. The first character must also be a lowercase letter for the
        // subtraction to give its capital.
        std::string upper = name;
        upper[0] = static_cast<char>(upper[0] - ('a' - 'A'));
        const std::string longer = name + "s";
        const std::string shorter = name.substr(0, name.size() - 1);
        std::string last_changed = name;
        // Picking "y" when the name already ends in "x" guarantees that the last byte really
        // changes.
        last_changed.back() = last_changed.back() == 'x' ? 'y' : 'x';
        for (const std::string &other : {upper, longer, shorter, last_changed}) {
            EXPECT_EQ(is_managed_header(other.data(), len_of(other)), 0) << other;
        }
    }
}

TEST(IsManagedHeader, Refused) {
    // Several of these have the same length as a member, such as "tes" and "via" or
    // "proxy-connection" and "x-forwarded-host", so a match on length alone is not enough.
    for (const std::string name : {"TE", "tes", "x-forwarded", "keep-alive2", "", "t", "hostx",
                                   "content-type", "cookie", "proxy-connection", "Host"}) {
        EXPECT_EQ(is_managed_header(name.data(), len_of(name)), 0) << name;
    }
}

// A request field is managed when, with "_" read as "-", its name is a member;
// the exact test (used for responses) stays exact.
TEST(IsManagedRequestField, UnderscoreSpellings) {
    for (const char *member : kManagedNames) {
        std::string name = member;
        SCOPED_TRACE(name);
        EXPECT_EQ(is_managed_request_field(name.data(), len_of(name)), 1);
        std::string underscored = name;
        for (char &c : underscored) {
            c = c == '-' ? '_' : c;
        }
        EXPECT_EQ(is_managed_request_field(underscored.data(), len_of(underscored)), 1);
        // Names without a dash, such as "te", are unchanged by the replacement and still pass the
        // exact test. "keep_alive" differs from its member and must fail there, though the request
        // test above accepts it.
        const bool has_dash = underscored != name;
        EXPECT_EQ(is_managed_header(underscored.data(), len_of(underscored)), has_dash ? 0 : 1);
    }
    // The two spellings may be mixed within one name, because each underscore is matched at its
    // own position.
    for (const std::string name : {"x_forwarded_for", "x-forwarded_for", "content_length",
                                   "proxy_authorization", "keep_alive"}) {
        EXPECT_EQ(is_managed_request_field(name.data(), len_of(name)), 1) << name;
    }
    // Only "_" stands for "-": not the reverse, not other bytes, not case.
    for (const std::string name : {"_e", "x_forwarded_fox", "X_Forwarded_For", "x.forwarded.for",
                                   "x__forwarded_for", "via_", "content_type", "ho_t", "t_"}) {
        EXPECT_EQ(is_managed_request_field(name.data(), len_of(name)), 0) << name;
    }
}

// ---- comma lists --------------------------------------------------------------------

TEST(ConnectionLists, Cases) {
    struct Case {
        std::string value;
        std::string name;
        int result;
    };
    // Splits into "close", "x-custom", an empty element and "keep-alive" once trimmed and folded.
    // "close" and "keep-alive" still give 0, as this function never reports those two, and the
    // empty name does not match the empty element.
    const std::string mixed = " Close , X-Custom ,,keep-alive";
    const std::vector<Case> cases = {
        {mixed, "x-custom", 1},
        {mixed, "close", 0},
        {mixed, "keep-alive", 0},
        {mixed, "x-cust", 0},
        {mixed, "", 0},
        {"", "x", 0},
        {"x-a", "x-a", 1},
        {"X-A", "x-a", 1},
        {"x-a", "X-A", 0},  // names must already be lowercase
        {"x-a,", "x-a", 1},
        {",x-a", "x-a", 1},
        {"x-a x-b", "x-a", 0},
        {"\"x-a\"", "x-a", 0},  // no quoted-string awareness
        {"keep-alive,close,upgrade", "upgrade", 1},
        {"\x80x-a", "x-a", 0},    // 0x80 is never trimmed
        {"x-\xc0", "x-\xc0", 1},  // bytes above 0x7F are not folded
        {"x-\xc0", "x-\xe0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value + " / " + c.name);
        EXPECT_EQ(connection_lists(c.value.data(), len_of(c.value), c.name.data(), len_of(c.name)),
                  c.result);
    }
}

TEST(ListHasToken, Cases) {
    struct Case {
        std::string value;
        std::string token;
        int result;
    };
    // Unlike connection_lists, this lookup does report "close" and "keep-alive", and it lets an
    // empty token match an empty element.
    const std::vector<Case> cases = {
        {"upgrade,\tCLOSE ", "close", 1},
        {"", "close", 0},
        {"keep-alive", "keep-alive", 1},
        {"Keep-Alive, foo", "keep-alive", 1},
        {"closed", "close", 0},
        {"clos", "close", 0},
        {"a,,b", "", 1},  // an empty element matches only the empty token
        {"a, ,b", "", 1},
        {"a,b", "", 0},
        {"a,", "", 0},  // a trailing comma makes no element
        {"close;q=1", "close", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value + " / " + c.token);
        EXPECT_EQ(list_has_token(c.value.data(), len_of(c.value), c.token.data(), len_of(c.token)),
                  c.result);
    }
}

// ---- chunk extensions -------------------------------------------------------------

TEST(IsChunkExt, AcceptedAndRefused) {
    struct Case {
        std::string ext;
        int result;
    };
    // Whitespace may surround ";" and "=", and may follow a bare name at the end, as in ";a  ".
    // After a value it is accepted only when another ";" follows, so ";a=b " is refused while
    // ";c=\"d\" ;e" passes.
    const std::vector<Case> cases = {
        {"", 1},
        {";a", 1},
        {" ; a = b", 1},
        {";a;b=c", 1},
        {";a=\"x\\\"y\"", 1},
        {";a  ", 1},
        {"\t;\ta\t=\t\"\"", 1},
        {";a=\"\";b", 1},
        {";a=b;c=\"d\" ;e", 1},
        {";name=\"caf\xc3\xa9\"", 1},
        {" ", 0},
        {";", 0},
        {";=b", 0},
        {";a=", 0},
        {";a=b ", 0},
        {";a=\"x\" ", 0},
        {";a=\"x", 0},
        {"a", 0},
        {";a=\"x\\", 0},
        {";a=\"x\ny\"", 0},
        {";a=\"x\\\ny\"", 0},
        {std::string(";a\0", 3), 0},
        {std::string(";a=b\0", 5), 0},
        {";a=\"x\"y", 0},
        {";a,b", 0},
        {";a=b=c", 0},
        {";;a", 0},
        {";a;", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(is_chunk_ext(c.ext.data(), len_of(c.ext)), c.result);
    }
    // A negative length is treated as the empty extension, which is valid. With length 1 the
    // missing ";" would make it fail.
    EXPECT_EQ(is_chunk_ext("x", -1), 1);
}

// ---- property: random bytes against guard pages ---------------------------------

// A comma-list model built the obvious way, with copies.
std::vector<std::string> reference_elements(const std::string &value) {
    std::vector<std::string> out;
    if (value.empty()) {
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        std::string e =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!e.empty() && static_cast<unsigned char>(e.front()) <= 0x20) e.erase(0, 1);
        while (!e.empty() && static_cast<unsigned char>(e.back()) <= 0x20) e.pop_back();
        // Only ASCII capitals are folded, so bytes above 0x7F compare exactly.
        for (char &ch : e) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
        }
        out.push_back(e);
        // Stopping when the comma is the last byte keeps a trailing comma from adding an element:
        // "a," gives one element, and "," gives a single empty one.
        if (comma == std::string::npos || comma + 1 >= value.size()) {
            return out;
        }
        start = comma + 1;
    }
}

std::string random_bytes(std::mt19937 &rng, std::size_t max_len, const std::string &alphabet) {
    std::uniform_int_distribution<std::size_t> len_dist(0, max_len);
    std::uniform_int_distribution<int> pick(0, 3);
    // The alphabet must not be empty, because size() - 1 would wrap to a huge index.
    std::uniform_int_distribution<std::size_t> alpha(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> any(0, 255);
    std::string s(len_dist(rng), '\0');
    for (char &ch : s) {
        // Mostly bytes that steer the grammars; some fully random.
        ch = pick(rng) == 0 ? static_cast<char>(any(rng)) : alphabet[alpha(rng)];
    }
    return s;
}

TEST(SyntaxProperty, RandomBytesStayInBoundsAndMatchTheModels) {
    GuardedBytes guarded;
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(20240611);
    // NUL is appended separately because inside the literal it would end the string.
    const std::string alphabet = std::string("aAzZ09-_;=,\" \t\\\x80\xff\x7f") + byte(0);
    for (int round = 0; round < 20000; round++) {
        const std::string s = random_bytes(rng, 24, alphabet);
        const ssize n = len_of(s);
        for (auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
            char *p = guarded.place(s, guard);

            // Starts false for empty input because an empty token is refused, while an empty field
            // value is accepted and so starts true.
            bool all_tchar = n > 0;
            bool all_value = true;
            for (char ch : s) {
                all_tchar = all_tchar && reference_tchar(static_cast<unsigned char>(ch));
                all_value = all_value && reference_field_value_byte(static_cast<unsigned char>(ch));
            }
            ASSERT_EQ(is_field_value(p, n), all_value ? 1 : 0) << s;
            ASSERT_EQ(is_token(p, n), all_tchar ? 1 : 0) << s;
            ASSERT_EQ(lowercase_token(p, n), all_tchar ? 1 : 0) << s;
            if (all_tchar) {
                for (ssize i = 0; i < n; i++) {
                    ASSERT_EQ(p[i], fold_ascii(s[static_cast<std::size_t>(i)]));
                }
            }
            // lowercase_token may have rewritten the buffer, so the original bytes are put back
            // before the remaining checks compare against s.
            p = guarded.place(s, guard);

            const std::vector<std::string> elements = reference_elements(s);
            for (const std::string token : {"a", "close", "keep-alive", ""}) {
                bool listed = false;
                bool has = false;
                for (const std::string &e : elements) {
                    has = has || e == token;
                    // The extra conditions model the elements connection_lists leaves out: empty
                    // ones, "close" and "keep-alive".
                    listed =
                        listed || (!e.empty() && e != "close" && e != "keep-alive" && e == token);
                }
                ASSERT_EQ(list_has_token(p, n, token.data(), len_of(token)), has ? 1 : 0) << s;
                ASSERT_EQ(connection_lists(p, n, token.data(), len_of(token)), listed ? 1 : 0) << s;
            }
            const int ext = is_chunk_ext(p, n);
            // There is no model for extensions here, so this checks only that the call returns and
            // yields 0 or 1.
            ASSERT_TRUE(ext == 0 || ext == 1);
            bool managed = false;
            for (const char *member : kManagedNames) {
                managed = managed || s == member;
            }
            ASSERT_EQ(is_managed_header(p, n), managed ? 1 : 0) << s;
            bool dashed = false;
            for (const char *member : kManagedNames) {
                const std::string m = member;
                // Lengths are compared first, which keeps the index valid in both strings; the
                // loop then stops at the first mismatch.
                bool same = m.size() == s.size();
                for (size_t i = 0; same && i < m.size(); i++) {
                    same = s[i] == m[i] || (s[i] == '_' && m[i] == '-');
                }
                dashed = dashed || same;
            }
            ASSERT_EQ(is_managed_request_field(p, n), dashed ? 1 : 0) << s;
        }
    }
}

}  // namespace
