// Request ids (Python-free): a client's own id is kept when it is
// acceptable, else the proxy makes one, sent to the origin and returned to
// the client under the same field name.
#pragma once
#include "http/forwarding.h"

// A client's id: 1 to 200 bytes of visible ASCII (0x21-0x7E), so that it can
// be written into heads and log lines as it is.
inline constexpr ssize kRequestIdMax = 200;
// A made id: 128 random bits as 32 lowercase hex digits.
inline constexpr ssize kRequestIdMade = 32;

bool request_id_acceptable(const char *value, ssize len);

// Writes a new id at `out` (kRequestIdMade bytes). The generator is
// xoshiro256** seeded once per process from getrandom(2) (and again in a
// forked child, which must not repeat its parent's ids): ids are unique
// with overwhelming probability, not secret.
void make_request_id(char *out);

// A field the proxy adds to a head: name (lowercase) and value; name.data
// null = none.
struct AddedField {
    ByteSpan name;
    ByteSpan value;
};
