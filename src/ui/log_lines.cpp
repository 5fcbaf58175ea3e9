/*
 * Keeps a log view's lines, filter matches and selection consistent while old lines fall away.
 * Matches and selection refer to lines by a running number, not by position, so dropping lines
 * from the front leaves them valid.
 */
#include "ui/log_lines.h"

#include <algorithm>

namespace vorlune {

namespace {

bool passes(const LogView& view, const LogLine& line) {
    return view.shown_filter.empty() || line.text.find(view.shown_filter) != std::string::npos;
}

}  // namespace

std::size_t log_line_bytes(const LogLine& line) { return sizeof(LogLine) + line.text.size() + line.timestamp.size(); }

void add_log_lines(LogView& view, std::vector<LogLine> lines, const LogViewSettings& settings) {
    for (LogLine& line : lines) {
        view.bytes += log_line_bytes(line);
        // With 10 lines dropped and 5 held, the next line is number 15.
        const std::uint64_t number = view.dropped + view.lines.size();
        view.lines.push_back(std::move(line));
        if (passes(view, view.lines.back())) view.shown.push_back(number);
    }
    // Both bounds apply, so a single line larger than max_bytes is dropped too and leaves the view
    // empty.
    while (!view.lines.empty() && (view.lines.size() > settings.max_lines || view.bytes > settings.max_bytes)) {
        view.bytes -= log_line_bytes(view.lines.front());
        view.lines.pop_front();
        ++view.dropped;
    }
    while (!view.shown.empty() && view.shown.front() < view.dropped) view.shown.pop_front();
}

void refilter(LogView& view) {
    if (view.filter == view.shown_filter) return;
    // Must precede the search, because passes() tests against shown_filter.
    view.shown_filter = view.filter;
    view.shown.clear();
    for (std::size_t i = 0; i < view.lines.size(); ++i)
        if (passes(view, view.lines[i])) view.shown.push_back(view.dropped + i);
}

void click_log_line(LogView& view, std::uint64_t number, bool extend) {
    if (!extend || !view.anchor) view.anchor = number;
    // With the anchor at 12, extending to 7 selects 7 to 12; extending to 20 next selects 12 to
    // 20.
    view.selected_from = std::min(*view.anchor, number);
    view.selected_to = std::max(*view.anchor, number);
}

std::string selected_text(const LogView& view) {
    std::string text;
    if (!view.anchor) return text;
    // The binary search relies on the shown numbers ascending. It also skips selected lines that
    // were dropped.
    const auto first = std::lower_bound(view.shown.begin(), view.shown.end(), view.selected_from);
    for (auto it = first; it != view.shown.end() && *it <= view.selected_to; ++it) {
        const LogLine& line = view.line(*it);
        if (view.timestamps && !line.timestamp.empty()) text += line.timestamp + " ";
        text += line.text;
        text += '\n';
    }
    return text;
}

}  // namespace vorlune
