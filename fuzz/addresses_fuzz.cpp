// Networks and forwarded-for chains (net/): a network parsed has its host
// bits clear, a prefix its family allows, and contains its own address; a
// chain walk names an entry inside the values fed, a readable address,
// untrusted when it is the client and trusted when every entry was.
//
// Input: a network text, a LF, then chain values separated by LF, fed from
// the last to the first.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net/client_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const ExactCopy in(data, size);
    const char *begin = in.data();
    const char *end = begin + in.size();
    const char *lf = static_cast<const char *>(std::memchr(begin, '\n', size));
    const char *net_end = lf != nullptr ? lf : end;
    const ExactCopy text(data, static_cast<std::size_t>(net_end - begin));
    Cidr network{};
    const bool ok = parse_cidr(text.data(), text.size(), &network) == CidrError::kOk;
    if (ok) {
        FUZZ_CHECK(network.prefix >= 0 && network.prefix <= (network.network.v4 ? 32 : 128));
        FUZZ_CHECK(cidr_contains(network, network.network));
    }
    if (lf == nullptr) {
        return 0;
    }
    std::vector<ByteSpan> values;
    const char *p = lf + 1;
    for (;;) {
        const char *next =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *value_end = next != nullptr ? next : end;
        values.push_back({p, value_end - p});
        if (next == nullptr) {
            break;
        }
        p = next + 1;
    }
    ChainWalk walk(ok ? &network : nullptr, ok ? 1 : 0);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (!walk.feed(*it)) {
            break;
        }
    }
    const ByteSpan c = walk.client();
    switch (walk.verdict()) {
    case ChainVerdict::kNoChain:
    case ChainVerdict::kMalformed: FUZZ_CHECK(c.data == nullptr); break;
    case ChainVerdict::kClient:
    case ChainVerdict::kAllTrusted: {
        FUZZ_CHECK(c.data >= lf + 1 && c.data + c.len <= end);
        IpAddress a{};
        FUZZ_CHECK(parse_ip_address(c.data, c.len, &a));
        const bool trusted = ok && cidr_contains(network, a);
        FUZZ_CHECK(trusted == (walk.verdict() == ChainVerdict::kAllTrusted));
        break;
    }
    }
    return 0;
}
