/*
 * Turns byte counts and durations into short text by fixed thresholds, keeping no state between
 * calls.
 */
#include "ui/units.h"

#include <cmath>
#include <cstdio>

namespace vorlune::ui {

std::string decimal_size(double bytes, std::string_view separator) {
    static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    std::size_t unit = 0;
    // Stops at the last unit, so larger amounts stay in YB. 4260000 is divided twice and reads
    // "4.26" with "MB".
    while (bytes >= 1000.0 && unit + 1 < std::size(units)) {
        bytes /= 1000.0;
        ++unit;
    }
    char number[32];
    std::snprintf(number, sizeof number, "%.3g", bytes);
    std::string out = number;
    out += separator;
    out += units[unit];
    return out;
}

std::string human_duration(std::chrono::seconds elapsed) {
    using namespace std::chrono;
    const auto seconds = elapsed.count();
    // Negative durations end here as well, so age_text() gives "Less than a second ago" for a time
    // of creation still ahead of `now`.
    if (seconds < 1) return "Less than a second";
    if (seconds == 1) return "1 second";
    if (seconds < 60) return std::to_string(seconds) + " seconds";
    const auto minutes = seconds / 60;
    if (minutes == 1) return "About a minute";
    if (minutes < 60) return std::to_string(minutes) + " minutes";
    // Hours round to the nearest one from here on.
    const auto hours = static_cast<std::int64_t>(seconds / 3600.0 + 0.5);
    // 5399 s is still "About an hour", while 5400 s rounds up to "2 hours".
    if (hours == 1) return "About an hour";
    if (hours < 48) return std::to_string(hours) + " hours";
    // From 48 hours on, the divisions cut down: 71 hours are "2 days". Weeks start at 14 days,
    // months at 60 days and years at 730 days.
    if (hours < 24 * 7 * 2) return std::to_string(hours / 24) + " days";
    if (hours < 24 * 30 * 2) return std::to_string(hours / 24 / 7) + " weeks";
    if (hours < 24 * 365 * 2) return std::to_string(hours / 24 / 30) + " months";
    return std::to_string(seconds / 3600 / 24 / 365) + " years";
}

std::string age_text(std::int64_t created, std::chrono::system_clock::time_point now) {
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return human_duration(std::chrono::seconds(now_seconds - created)) + " ago";
}

std::string time_left_text(double seconds) {
    // Rounded up, so a remainder of 0.2 s reads "1 s left" rather than 0, and 59.5 s reads "1 min
    // 0 s left".
    const auto whole = static_cast<std::int64_t>(std::ceil(seconds));
    if (whole < 60) return std::to_string(whole) + " s left";
    if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s left";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min left";
}

}  // namespace vorlune::ui
