// is_chunk_ext against the reference recogniser of reference.h.
#include <cstdint>

#include "fuzz_support.h"
#include "http/syntax.h"
#include "reference.h"

// Runs both recognisers on one exact-size copy and aborts if their verdicts differ. Empty input
// must be accepted, as the reference does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ExactCopy input(data, size);
    const int got = is_chunk_ext(input.data(), input.size());
    const bool want =
        ref::chunk_ext(reinterpret_cast<const unsigned char *>(input.data()), input.size());
    // Without this, a result of 2 would pass below as a refusal.
    FUZZ_CHECK(got == 0 || got == 1);
    FUZZ_CHECK((got == 1) == want);
    return 0;
}
