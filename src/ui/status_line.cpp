/*
 * Keeps the newest message of each kind and stacks them as lines. A new message replaces the one
 * in its slot, and the end of the wait empties the two bootstrap slots. rows measures what draw
 * shows, so both must keep to the same lines, text and indent.
 */
#include "ui/status_line.h"

#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vorlune {
namespace {

// Both measured and drawn, so the indent always fits the button.
constexpr const char* dismiss = "Dismiss";

std::string clock_text(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
#ifdef _WIN32
    // Both variants fill the caller's buffer instead of a shared one; their arguments come in
    // opposite order.
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string failure_text(const StatusLine& line) { return clock_text(line.time) + "  " + line.text; }

// Where the failure's text starts: after its button.
float dismiss_indent() {
    // Text, padding on both sides and the gap SameLine leaves: 50 + 2 * 4 + 8 gives 66.
    const ImGuiStyle& style = ImGui::GetStyle();
    return ImGui::CalcTextSize(dismiss).x + style.FramePadding.x * 2 + style.ItemSpacing.x;
}

}  // namespace

void StatusLineView::apply(StatusLine line) {
    switch (line.kind) {
        case StatusLine::Kind::Failure: failure_line = std::move(line); break;
        case StatusLine::Kind::Progress: progress_line = std::move(line); break;
        case StatusLine::Kind::Waiting: waiting_line = std::move(line); break;
    }
}

void StatusLineView::wait_over() {
    progress_line.reset();
    waiting_line.reset();
}

int StatusLineView::rows(bool connected) const {
    const ImGuiStyle& style = ImGui::GetStyle();
    float height = 0;
    int lines = 0;
    // The gap is added from the second line on, as lines is tested before it is raised.
    auto add = [&](float line_height) { height += (lines++ > 0 ? style.ItemSpacing.y : 0) + line_height; };
    // The bootstrap's progress and its wait matter only until the daemon answers.
    if (!connected) {
        if (progress_line) add(ui::status_text_height(progress_line->text));
        if (waiting_line) add(ui::status_text_height(waiting_line->text));
    }
    // Text beside a button sits a frame padding lower.
    if (failure_line)
        add(std::max(ImGui::GetFrameHeight(),
                     style.FramePadding.y + ui::status_text_height(failure_text(*failure_line), dismiss_indent())));
    // Without this the added spacing alone would round up to one row.
    if (lines == 0) return 0;
    // The rows of the status line are frames with spacing, the last without it.
    const float frames = (height + style.ItemSpacing.y) / ImGui::GetFrameHeightWithSpacing();
    // With a frame of 20 and spacing of 4, a height of 20 gives 24 / 24, one row, and 30 gives 34
    // / 24, two. The 0.01 keeps a rounding error just above a whole number from adding a row.
    return static_cast<int>(std::ceil(frames - 0.01f));
}

void StatusLineView::draw(bool connected) {
    if (!connected) {
        if (progress_line) ui::status_text(progress_line->text);
        if (waiting_line) ui::status_text(waiting_line->text);
    }
    if (failure_line) {
        // Copied first, since the button may reset the line whose text is still drawn in this
        // frame.
        const std::string text = failure_text(*failure_line);
        if (ui::button(dismiss)) failure_line.reset();
        ImGui::SameLine();
        ui::status_text(text);
    }
}

}  // namespace vorlune
