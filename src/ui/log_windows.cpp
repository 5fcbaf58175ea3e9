/*
 * Keeps one window per container log, each fed by a background task. Opening finds or creates a
 * view and spawns its follower, arriving batches are routed to their view by id, and drawing shows
 * the views and then erases the closed ones. The id ties these steps together: it names the window
 * to ImGui, and a batch whose view is gone matches nothing and is dropped.
 */
#include "ui/log_windows.h"

#include "messages/runtime.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vorlune {

void LogWindows::open(const PageContext& context, std::string container, std::string title) {
    // A container already open is only brought to the front, which works without a client too.
    for (auto& view : views)
        if (view.container == container) {
            ImGui::SetWindowFocus(("###logs" + std::to_string(view.id)).c_str());
            return;
        }
    if (!context.docker) return;
    LogView& view = views.emplace_back();
    // Ids count up and are not handed out again, so a late batch for a closed view cannot land in
    // a newer one.
    view.id = next_view++;
    view.container = std::move(container);
    // Docker gives container names a leading slash: "/web" becomes "web".
    if (title.starts_with('/')) title.erase(0, 1);
    view.title = std::move(title);
    view.state = "opening";
    // Shared by the view's stream and the task, so the stream takes its copy before the task gets
    // the last one by move.
    auto control = std::make_shared<LogControl>();
    view.stream.emplace(control);
    spawn(follow_logs(*context.docker, context.sender, view.container, view.id, std::move(control), task_settings));
}

void LogWindows::apply(LogBatch batch) {
    for (auto& view : views) {
        if (view.id != batch.view) continue;
        // Counted before the lines are moved away below, while the size still holds.
        if (view.stream) view.stream->control()->taken(batch.lines.size());
        view.skipped += batch.skipped;
        add_log_lines(view, std::move(batch.lines), settings);
        // An empty state means no change: the last one stays on show.
        if (!batch.state.empty()) view.state = std::move(batch.state);
        view.ended = view.ended || batch.ended;
        return;
    }
}

namespace {

// A daemon's name as a window title: "#" would start the title's id.
std::string window_title(const LogView& view) {
    std::string title = "Logs: " + view.title;
    std::replace(title.begin(), title.end(), '#', '_');
    // ImGui takes the id from "###" on, so open can focus the window by id alone, whatever its
    // title.
    return title + "###logs" + std::to_string(view.id);
}

void draw_log_view(LogView& view) {
    ImGui::SetNextWindowSize(ImVec2(560 * ui::scale(), 340 * ui::scale()), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImVec2(60 * ui::scale(), 60 * ui::scale()), ImGuiCond_FirstUseEver);
    // End is due even when Begin returns false.
    if (!ImGui::Begin(window_title(view).c_str(), &view.open)) {
        ImGui::End();
        return;
    }
    ui::dimmed_label(view.state);
    if (view.dropped + view.skipped) {
        ImGui::SameLine();
        ui::dimmed_label(std::to_string(view.dropped + view.skipped) + " lines dropped");
    }
    ImGui::SetNextItemWidth(200 * ui::scale());
    ui::text_field("##filter", view.filter);
    // Runs before view.shown is read below, so the rows follow the filter as typed in this frame.
    refilter(view);
    ImGui::SameLine();
    if (ui::button(view.timestamps ? "Hide timestamps" : "Show timestamps")) view.timestamps = !view.timestamps;
    ImGui::SameLine();
    const bool copy = ui::button("Copy");
    ImGui::SameLine();
    if (ui::button("Close")) view.open = false;

    ImGui::BeginChild("lines", ImVec2(0, 0), true, ImGuiWindowFlags_HorizontalScrollbar);
    // At the end when the last frame ended there: new lines keep it there.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    const bool extend = ImGui::GetIO().KeyShift;
    ImGuiListClipper clipper;
    // The fixed row height lets the clipper place rows without measuring them, so each line must
    // stay one text line high.
    clipper.Begin(static_cast<int>(view.shown.size()), ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const std::uint64_t number = view.shown[static_cast<std::size_t>(i)];
            const LogLine& line = view.line(number);
            ImGui::PushID(i);
            if (ui::log_line(view.timestamps ? std::string_view(line.timestamp) : std::string_view(), line.text,
                             line.error, view.selected(number)))
                click_log_line(view, number, extend);
            ImGui::PopID();
        }
    if (at_end) ImGui::SetScrollHereY(1.0f);
    // Asked before EndChild, while the child is still the current window.
    const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    ImGui::EndChild();
    const ImGuiIO& io = ImGui::GetIO();
    if (copy || (focused && io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C)))) {
        const std::string text = selected_text(view);
        // With nothing selected the clipboard keeps what it had.
        if (!text.empty()) ImGui::SetClipboardText(text.c_str());
    }
    ImGui::End();
}

}  // namespace

void LogWindows::draw() {
    // Erasing waits until the loop is done, as it would invalidate the loop's iterators.
    for (auto& view : views) draw_log_view(view);
    // Closing a view closes its stream.
    std::erase_if(views, [](const LogView& view) { return !view.open; });
}

}  // namespace vorlune
