// Runs frames of the interface with no window: a Dear ImGui context of
// 640 by 480, the widgets' drawn items recorded, and mouse input through io.
#pragma once

#include "ui/app.h"
#include "ui/widgets.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::test {

class UiHarness {
public:
    UiHarness();
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // One frame: NewFrame, `draw`, Render. The items of this frame replace
    // those of the last.
    void frame(const std::function<void()>& draw);
    void frame(VorluneApp& app) {
        frame([&] { app.update(); });
    }

    // Draws frames until `done` holds or `bound` has passed; returns whether
    // it held.
    bool frame_until(VorluneApp& app, const std::function<bool()>& done,
                     std::chrono::milliseconds bound = std::chrono::seconds(10));

    const std::vector<ui::DrawnItem>& items() const { return recorder_.items; }
    // The nth item of `kind` showing `text`; null when there is none.
    const ui::DrawnItem* find(std::string_view kind, std::string_view text, int nth = 0) const;
    // Every item of `kind` in drawing order.
    std::vector<ui::DrawnItem> all(std::string_view kind) const;
    // "kind:text" for every item, in drawing order.
    std::vector<std::string> summary() const;

    // Hovers, presses and releases `button` on the item's centre, one frame
    // each. Fails the test when the item is not drawn.
    void click(VorluneApp& app, std::string_view kind, std::string_view text, int nth = 0,
               ImGuiMouseButton button = ImGuiMouseButton_Left);
    void click(const std::function<void()>& draw, std::string_view kind, std::string_view text, int nth = 0,
               ImGuiMouseButton button = ImGuiMouseButton_Left);
    // Presses at `from`, moves to `to` over a frame, releases.
    void drag(VorluneApp& app, ImVec2 from, ImVec2 to);
    void move_mouse(ImVec2 position);

private:
    ui::HeadlessContext context_;
    ui::Recorder recorder_;
};

}  // namespace vorlune::test
