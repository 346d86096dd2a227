/*
 * Converts between Date time points and the fixed 20-character UTC text "YYYY-MM-DDTHH:MM:SSZ".
 * formatInPlace floors to whole seconds and fills a fixed buffer, and format copies that into a
 * std::string. parse checks each field by position, accepts "Z" or a "±hh:mm" offset, validates
 * the calendar date, shifts to UTC and rejects results outside Date's range.
 */
#include "ControlDeckCore/shared/ISO8601.h"

namespace veltrane::deck::iso8601 {

using namespace std::chrono;

Text formatInPlace(Date date) {
    // floor, unlike a cast, rounds times before 1970 down to the earlier second, so the time of
    // day stays non-negative.
    auto secs = floor<seconds>(date);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    // Digits put by hand, not by snprintf, which cost more than the rest of
    // a state's dates: the clock's range (about 1678 to 2262) keeps every
    // year to four digits.
    Text text{{'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0', 'Z'}};
    // Digits are written right to left into a fixed width, keeping the template's zeros, so put(5,
    // 3, 2) writes "03".
    auto put = [&text](std::size_t at, long value, std::size_t width) {
        for (std::size_t i = width; i-- > 0; value /= 10) text.characters[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(ymd.year()), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, hms.hours().count(), 2);
    put(14, hms.minutes().count(), 2);
    put(17, hms.seconds().count(), 2);
    return text;
}

std::string format(Date date) { return std::string(formatInPlace(date).view()); }

namespace {
bool digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
    // Checking the bounds first keeps the reads within s.
    if (at + count > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

std::optional<Date> parse(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The 20-byte minimum makes every fixed position up to 18 readable.
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    int offsetMinutes = 0;
    // Fractional seconds such as ".5Z" match neither branch and are rejected.
    std::string_view zone = s.substr(19);
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // "+02:00" gives 120, and subtracting it below turns 14:00+02:00 into 12:00 UTC.
        offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects dates such as February 30; a leap second of 60 is rejected too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    sys_seconds when = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - minutes(offsetMinutes);
    // Date counts nanoseconds, about 292 years either side of 1970; a year
    // like 4050 must not wrap around.
    constexpr seconds limit = duration_cast<seconds>(Date::duration::max());
    // Past this limit the conversion to nanoseconds would overflow.
    if (when.time_since_epoch() > limit || when.time_since_epoch() < -limit) return std::nullopt;
    return time_point_cast<Date::duration>(when);
}

}  // namespace veltrane::deck::iso8601
