/*
 * Filters an Upgrade list down to the allowed protocols and checks the answer against what was
 * offered. upgrade_offer turns the request's list into a bit mask, write_upgrade_offer writes the
 * same elements as text, and upgrade_answer_fits takes that mask back to judge the reply. All
 * three resolve elements through listed_index, so bit positions agree only while the allowed list
 * keeps its order.
 */
#include "http/upgrade_protocols.h"

#include <cstring>

#include "http/syntax.h"

namespace {

// The protocol-name part of a list element: up to its "/".
ssize protocol_name_len(const char *element, ssize len) {
    const void *slash = std::memchr(element, '/', static_cast<std::size_t>(len));
    return slash != nullptr ? static_cast<const char *>(slash) - element : len;
}

// The index of the element's protocol in the list, or -1.
ssize listed_index(const UpgradeProtocols &allowed, const char *element, ssize len) {
    const ssize name_len = protocol_name_len(element, len);
    for (ssize i = 0; i < allowed.count; i++) {
        if (equals_folded(element, name_len, allowed.names[i], allowed.lens[i])) {
            return i;
        }
    }
    return -1;
}

}  // namespace

std::uint32_t upgrade_offer(const UpgradeProtocols &allowed, const char *value, ssize len) {
    std::uint32_t offer = 0;
    for_each_list_element(value, len, [&](const char *e, ssize n) {
        const ssize i = n > 0 ? listed_index(allowed, e, n) : -1;
        if (i >= 0) {
            // i must stay below 32, the mask's width. A protocol named twice sets the same bit.
            offer |= std::uint32_t{1} << i;
        }
        return false;
    });
    return offer;
}

ssize write_upgrade_offer(const UpgradeProtocols &allowed, const char *value, ssize len,
                          char *out) {
    ssize written = 0;
    for_each_list_element(value, len, [&](const char *e, ssize n) {
        if (n > 0 && listed_index(allowed, e, n) >= 0) {
            // With "foo" unlisted, "websocket,foo,h2c" becomes "websocket, h2c". Output can
            // outgrow input: "a,b" takes 3 bytes, "a, b" takes 4.
            if (written > 0) {
                std::memcpy(out + written, ", ", 2);
                written += 2;
            }
            std::memcpy(out + written, e, static_cast<std::size_t>(n));
            written += n;
        }
        return false;
    });
    return written;
}

bool upgrade_answer_fits(const UpgradeProtocols &allowed, std::uint32_t offer, const char *value,
                         ssize len) {
    bool named = false;
    const int stray = for_each_list_element(value, len, [&](const char *e, ssize n) {
        if (n == 0) {
            return false;
        }
        const ssize i = listed_index(allowed, e, n);
        named = true;
        // True marks a stray and ends the walk: index 1 against offer 1 tests 1 & 2, which is 0,
        // so it was never offered.
        return i < 0 || (offer & (std::uint32_t{1} << i)) == 0;
    });
    return named && !stray;
}
