// Amounts and durations as the pages write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlune::ui {

// Decimal units with three significant digits, as the Docker CLI writes image
// sizes: "4.26MB" with an empty `separator`, "4.26 MB" with " ".
std::string decimal_size(double bytes, std::string_view separator = "");

// How long ago, as the Docker CLI writes it: "2 minutes", "About an hour",
// "3 days".
std::string human_duration(std::chrono::seconds elapsed);

// The age of something created at `created` (Unix seconds): "3 days ago".
std::string age_text(std::int64_t created, std::chrono::system_clock::time_point now);

// "38 s left", "4 min 5 s left", "2 h 10 min left".
std::string time_left_text(double seconds);

}  // namespace vorlune::ui
