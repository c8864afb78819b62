// The upgrade protocol list (http/upgrade_protocols): the kept elements of
// any Upgrade value fit in twice its length (the room the request rewriter
// reserves), each is a listed protocol, they are exactly the offer, and a
// 101 naming them back fits that offer.
//
// Input: the Upgrade value.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "http/syntax.h"
#include "http/upgrade_protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    UpgradeProtocols allowed{};
    const char *names[] = {"websocket", "h2c", "foo"};
    for (const char *n : names) {
        allowed.names[allowed.count] = n;
        allowed.lens[allowed.count] = static_cast<ssize>(std::char_traits<char>::length(n));
        allowed.count++;
    }
    const ExactCopy value(data, size);
    const ssize len = value.size();
    const std::uint32_t offer = upgrade_offer(allowed, value.data(), len);
    // Exactly the room the rewriter reserves.
    const std::unique_ptr<char[]> room(new char[len > 0 ? static_cast<std::size_t>(2 * len) : 1]);
    char *out = room.get();
    const ssize written = write_upgrade_offer(allowed, value.data(), len, out);
    FUZZ_CHECK(written >= 0 && written <= 2 * len);
    FUZZ_CHECK((written == 0) == (offer == 0));
    if (written > 0) {
        FUZZ_CHECK(upgrade_offer(allowed, out, written) == offer);
        FUZZ_CHECK(upgrade_answer_fits(allowed, offer, out, written));
    }
    return 0;
}
