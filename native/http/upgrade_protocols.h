// The protocols a client may upgrade to (Python-free): the table's list,
// matched against a request's Upgrade field and a 101's.
//
// Protocols are compared by their name, case-insensitively; a version after
// "/" ("websocket/13") belongs to the protocol named before it. A request
// keeps, in its order, the elements of its Upgrade list whose protocol is
// listed; the 101 must switch only to protocols the forwarded request named.
#pragma once
#include <cstdint>

#include "core/ssize.h"

// Listed protocols are one bit each of an offer mask.
inline constexpr ssize kMaxUpgradeProtocols = 32;

struct UpgradeProtocols {
    const char *names[kMaxUpgradeProtocols];  // lowercase protocol names
    ssize lens[kMaxUpgradeProtocols];
    ssize count;  // 0: no protocol may be upgraded to
    int h2c;      // "h2c" is listed: HTTP2-Settings may pass
};

// The listed protocols named by the Upgrade list `value` (a valid protocol
// list): bit i for names[i]. 0 when none is listed.
std::uint32_t upgrade_offer(const UpgradeProtocols &allowed, const char *value, ssize len);

// Writes the elements of `value` whose protocol is listed, as they came,
// separated by ", ", at `out` (room for `len` bytes and one separator per
// element is enough); returns the bytes written.
ssize write_upgrade_offer(const UpgradeProtocols &allowed, const char *value, ssize len, char *out);

// True when every protocol the 101's Upgrade list `value` names is one of
// the listed protocols in `offer` (and it names at least one).
bool upgrade_answer_fits(const UpgradeProtocols &allowed, std::uint32_t offer, const char *value,
                         ssize len);
