/*
 * Draws frames of the interface for tests and looks up what the widgets drew in them. While a
 * harness lives, its recorder is the one installed for the widgets; each frame empties it first,
 * so lookups describe the latest frame alone. Mouse state is written into Dear ImGui's io and read
 * by the next frame, so clicks and drags alternate the two.
 */
#include "ui_harness.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <thread>

namespace vorlune::test {

UiHarness::UiHarness() { ui::set_recorder(&recorder_); }

UiHarness::~UiHarness() { ui::set_recorder(nullptr); }

void UiHarness::frame(const std::function<void()>& draw) {
    recorder_.items.clear();
    context_.frame(draw);
}

bool UiHarness::frame_until(VorluneApp& app, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        frame(app);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const ui::DrawnItem* UiHarness::find(std::string_view kind, std::string_view text, int nth) const {
    // `nth` counts down only on items that match both kind and text: with 1, the first match sees
    // 1 and the second sees 0 and is returned. The pointer goes into the recorder, so the next
    // frame ends its use.
    for (const auto& item : recorder_.items)
        if (item.kind == kind && item.text == text && nth-- == 0) return &item;
    return nullptr;
}

std::vector<ui::DrawnItem> UiHarness::all(std::string_view kind) const {
    std::vector<ui::DrawnItem> found;
    for (const auto& item : recorder_.items)
        if (item.kind == kind) found.push_back(item);
    return found;
}

std::vector<std::string> UiHarness::summary() const {
    std::vector<std::string> out;
    for (const auto& item : recorder_.items) out.push_back(item.kind + ":" + item.text);
    return out;
}

void UiHarness::move_mouse(ImVec2 position) { ImGui::GetIO().MousePos = position; }

void UiHarness::click(const std::function<void()>& draw, std::string_view kind, std::string_view text, int nth,
                      ImGuiMouseButton button) {
    frame(draw);
    const ui::DrawnItem* item = find(kind, text, nth);
    ASSERT_NE(item, nullptr) << "no " << kind << " \"" << text << "\" was drawn";
    // Taken before the next frame, which clears the items that `item` points into.
    const ImVec2 centre((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre;
    frame(draw);
    io.MouseDown[button] = true;
    frame(draw);
    io.MouseDown[button] = false;
    frame(draw);
}

void UiHarness::click(VorluneApp& app, std::string_view kind, std::string_view text, int nth, ImGuiMouseButton button) {
    click([&] { app.update(); }, kind, text, nth, button);
}

void UiHarness::drag(VorluneApp& app, ImVec2 from, ImVec2 to) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = from;
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MousePos = to;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
}

}  // namespace vorlune::test
