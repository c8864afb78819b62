// The Incremental field check (http/incremental): both entry points read
// only the bytes given; a true answer needs the leading "?1"; and every bare
// item the item check accepts is accepted as a parameter value, so that the
// two checks agree with each other.
//
// Input: the field value (SP/HTAB trimmed, as the head parser passes it).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/incremental.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ExactCopy value(data, size);
    const int whole = parse_incremental(value.data(), value.size());
    FUZZ_CHECK(whole == 0 || whole == 1);
    if (whole == 1) {
        FUZZ_CHECK(size >= 2 && data[0] == '?' && data[1] == '1');
    }

    const int item = is_sf_bare_item(value.data(), value.size());
    FUZZ_CHECK(item == 0 || item == 1);
    const std::string text(value.data(), size);
    if (item == 1 && text.find(';') == std::string::npos) {
        const std::string param = "?1;k=" + text;
        ExactCopy wrapped(reinterpret_cast<const std::uint8_t *>(param.data()), param.size());
        FUZZ_CHECK(parse_incremental(wrapped.data(), wrapped.size()) == 1);
        // A value that is a valid item is never accepted as "?1" itself
        // unless it is exactly that boolean.
        FUZZ_CHECK(parse_incremental(value.data(), value.size()) ==
                   (text.rfind("?1", 0) == 0 && size == 2));
    }
    return 0;
}
