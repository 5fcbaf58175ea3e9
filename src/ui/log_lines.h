// What one log view holds: the container's latest lines within a bound,
// the filter's matches, the selection. Used on the main thread only.
#pragma once

#include "containers/logs.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

struct LogViewSettings {
    std::size_t max_lines = 100'000;
    std::size_t max_bytes = std::size_t(64) << 20;  // text, timestamps and each line's record
};

// Closes the task's stream when the view goes, however it goes.
class LogStreamHold {
public:
    explicit LogStreamHold(std::shared_ptr<LogControl> control) : control_(std::move(control)) {}
    LogStreamHold(LogStreamHold&&) noexcept = default;
    LogStreamHold& operator=(LogStreamHold&& other) noexcept {
        release();
        control_ = std::move(other.control_);
        return *this;
    }
    ~LogStreamHold() { release(); }
    const std::shared_ptr<LogControl>& control() const { return control_; }

private:
    void release() {
        if (control_) control_->close();
        control_.reset();
    }
    std::shared_ptr<LogControl> control_;
};

struct LogView {
    std::uint64_t id = 0;
    std::string container;  // the daemon's key for it
    std::string title;      // its name
    std::optional<LogStreamHold> stream;
    // Lines are numbered from the first one received; `lines` starts at `dropped`.
    std::deque<LogLine> lines;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t skipped = 0;  // dropped by the task while the view was behind
    std::string state;
    bool ended = false;
    bool open = true;
    bool timestamps = false;
    std::string filter;
    // The numbers of the lines the filter lets through (all when it is empty),
    // for the filter they were found with.
    std::deque<std::uint64_t> shown;
    std::string shown_filter;
    // The selected lines, from the first click's line to the last's.
    std::optional<std::uint64_t> anchor;
    std::uint64_t selected_from = 0;
    std::uint64_t selected_to = 0;

    const LogLine& line(std::uint64_t number) const { return lines[number - dropped]; }
    bool selected(std::uint64_t number) const { return anchor && number >= selected_from && number <= selected_to; }
};

std::size_t log_line_bytes(const LogLine& line);
// Appends the batch's lines, then drops the oldest past either bound.
void add_log_lines(LogView& view, std::vector<LogLine> lines, const LogViewSettings& settings);
// Finds the filter's matches anew when it changed since the last call.
void refilter(LogView& view);
// A click on a line: selects it alone, or with `extend` the lines from the anchor to it.
void click_log_line(LogView& view, std::uint64_t number, bool extend);
// The selected lines that are still held and pass the filter, one a line,
// as shown (with their timestamps when those show).
std::string selected_text(const LogView& view);

}  // namespace vorlune
