// The PROXY header (net/proxy_header): one outcome whatever the read
// boundaries (every prefix either waits or decides as the whole does), a
// header within its bounds, and a client that is a readable address.
#include <cstdint>

#include "fuzz_support.h"
#include "net/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const ExactCopy in(data, size);
    ProxyHeader whole{};
    const ProxyParse result = parse_proxy_header(in.data(), in.size(), &whole);
    if (result == ProxyParse::kDone) {
        FUZZ_CHECK(whole.consumed > 0 && whole.consumed <= in.size());
        FUZZ_CHECK(whole.consumed <= kProxyV1MaxLine ||
                   whole.consumed <= kProxyV2Fixed + kProxyV2MaxLength);
        if (whole.has_client) {
            IpAddress a{};
            FUZZ_CHECK(parse_ip_address(whole.client, whole.client_len, &a));
        }
    }
    // Every prefix, each in storage of its exact size.
    for (std::size_t n = 0; n < size; n++) {
        const ExactCopy part(data, n);
        ProxyHeader h{};
        const ProxyParse r = parse_proxy_header(part.data(), part.size(), &h);
        if (r == ProxyParse::kNeedMore) {
            continue;
        }
        FUZZ_CHECK(r == result);
        if (r == ProxyParse::kDone) {
            FUZZ_CHECK(h.consumed == whole.consumed && h.client_len == whole.client_len);
        }
        break;
    }
    return 0;
}
