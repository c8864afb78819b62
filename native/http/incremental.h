// Structured Field checks (RFC 9651) behind the Incremental request field.
//
// Python-free; pure functions over bytes that answer 1 or 0, allocate
// nothing and never fail.
#pragma once
#include "core/ssize.h"

// 1 if the bytes are exactly one bare item: integer (at most 15 digits),
// decimal (at most 12 integer and 1 to 3 fraction digits), token, byte
// sequence (padded or unpadded base64 between colons), boolean ("?0", "?1")
// or date ("@" and an integer). Values are judged for syntax only.
int is_sf_bare_item(const char *p, ssize len);

// 1 if the field value (SP and HTAB already trimmed at both ends) is the
// boolean true "?1" followed by zero or more well-formed parameters; string,
// display string (well-formed UTF-8 after percent-decoding) and bare-item
// values are checked for syntax, and no parameter changes the answer.
int parse_incremental(const char *p, ssize len);
