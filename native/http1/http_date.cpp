/*
 * Turns seconds since the epoch into the 29 bytes of an HTTP date with integer arithmetic alone.
 * The clamped second is split into whole days, which give the weekday and civil date, and the
 * seconds within the day, which give the time; no terminating NUL is written.
 */
#include "http1/http_date.h"

namespace {

constexpr long long kLastSecond = 253402300799;  // 9999-12-31 23:59:59
constexpr const char kDays[] = "SunMonTueWedThuFriSat";
constexpr const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

void two_digits(char *out, int n) {
    out[0] = static_cast<char>('0' + n / 10);
    out[1] = static_cast<char>('0' + n % 10);
}

}  // namespace

void format_http_date(long long second, char *out) {
    // The clamp keeps the quotient and remainder below non-negative and the year at four digits,
    // since two_digits needs values from 0 to 99.
    second = second < 0 ? 0 : second > kLastSecond ? kLastSecond : second;
    const long long days = second / 86400;
    const int in_day = static_cast<int>(second % 86400);
    // The civil date of a day count, in the proleptic Gregorian calendar:
    // eras of 400 years that start on 1 March, so leap days fall last.
    const long long z = days + 719468;
    // For 06 Nov 1994, days is 9075: z 728543, era 4, doe 144155, yoe 394, doy 250, mp 8, hence
    // day 6, month 11, year 1994.
    const long long era = z / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    const int weekday = static_cast<int>((days + 4) % 7);  // 1 January 1970 was a Thursday

    for (int i = 0; i < 3; i++) {
        out[i] = kDays[weekday * 3 + i];
        out[8 + i] = kMonths[(month - 1) * 3 + i];
    }
    out[3] = ',';
    out[4] = ' ';
    two_digits(out + 5, day);
    out[7] = ' ';
    out[11] = ' ';
    two_digits(out + 12, year / 100);
    two_digits(out + 14, year % 100);
    out[16] = ' ';
    two_digits(out + 17, in_day / 3600);
    out[19] = ':';
    two_digits(out + 20, in_day / 60 % 60);
    out[22] = ':';
    two_digits(out + 23, in_day % 60);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    out[28] = 'T';
}
