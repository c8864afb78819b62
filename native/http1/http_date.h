// The Date field's value: an IMF-fixdate (RFC 9110 section 5.6.7),
// Python-free.
#pragma once
#include <string_view>

// "Sun, 06 Nov 1994 08:49:37 GMT"
inline constexpr int kHttpDateLength = 29;

// Writes the IMF-fixdate of `second` (seconds since the epoch; clamped to
// years 1970 to 9999) at `out`, which has room for kHttpDateLength bytes.
void format_http_date(long long second, char *out);

// The date of one second, kept while answers of that second follow: one
// formatting per second, not per answer.
struct HttpDateCache {
    long long second = -1;
    char text[kHttpDateLength] = {};

    std::string_view at(long long now) {
        if (now != second) {
            format_http_date(now, text);
            second = now;
        }
        return {text, kHttpDateLength};
    }
};
