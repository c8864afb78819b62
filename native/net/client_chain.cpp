/*
 * Walks comma-separated address lists from right to left, stopping at the first entry outside the
 * given networks. The verdict persists between feed() calls, so a chain spread over several fields
 * is fed last field first.
 */
#include "net/client_chain.h"

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The element [begin, end) without the spaces around it.
ByteSpan trimmed(const char *begin, const char *end) {
    while (begin < end && is_ows(*begin)) {
        begin++;
    }
    while (end > begin && is_ows(end[-1])) {
        end--;
    }
    return {begin, end - begin};
}

}  // namespace

bool ChainWalk::feed(ByteSpan value) {
    if (verdict_ == ChainVerdict::kClient || verdict_ == ChainVerdict::kMalformed) {
        return false;
    }
    const char *end = value.data + value.len;
    const char *p = end;
    for (;;) {
        const char *start = p;
        while (start > value.data && start[-1] != ',') {
            start--;
        }
        const ByteSpan entry = trimmed(start, p);
        IpAddress a;
        if (!parse_ip_address(entry.data, entry.len, &a)) {
            verdict_ = ChainVerdict::kMalformed;
            client_ = {nullptr, 0};
            return false;
        }
        client_ = entry;
        if (!cidr_list_contains(trusted_, count_, a)) {
            verdict_ = ChainVerdict::kClient;
            return false;
        }
        verdict_ = ChainVerdict::kAllTrusted;
        if (start == value.data) {
            return true;
        }
        p = start - 1;  // before the comma
    }
}
