// The few widgets the pages use, over Dear ImGui. Each one can report what
// it drew to a Recorder, which is how headless tests find and click things.
#pragma once

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::ui {

struct DrawnItem {
    std::string kind;   // "heading", "label", "button", "text_field", "progress", "spinner", "link"
    std::string text;   // what it shows (a button's label, a link's label)
    ImVec2 min, max;    // its rectangle on screen
    float fraction = 0; // a progress bar's clamped fill
    std::string target; // a link's target
    bool dimmed = false; // a label drawn in the disabled-text colour
};

struct Recorder {
    std::vector<DrawnItem> items;
};

// Tests install a recorder; the program runs with none.
void set_recorder(Recorder* recorder);

// Loads the body font and the larger heading font into the current context.
void setup_fonts();

// A Dear ImGui context with no window, 640 by 480 with the program's fonts:
// frames for headless tests and benchmarks.
class HeadlessContext {
public:
    HeadlessContext();
    ~HeadlessContext();
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;

    // One frame: NewFrame, `draw`, Render.
    template <class Draw>
    void frame(Draw&& draw) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }

private:
    ImGuiContext* context_;
};

void heading(std::string_view text);
void label(std::string_view text);
// A label in the dimmer colour of disabled text.
void dimmed_label(std::string_view text);
bool button(const char* text);
// A single-line field with no label of its own; `id` keeps it apart.
void text_field(const char* id, std::string& text);
// `fraction` is limited to 0..1 here.
void progress_bar(float fraction);
// The animated busy indicator.
void spinner();
// Link-styled text with a pointing hand and a tooltip showing `target`.
// True when clicked with the primary or the middle button.
bool link(std::string_view text, const std::string& target);

// Lays out the resizable left panel "left_panel" and the central panel over
// the whole window. The panel's inner edge is recorded as "panel_edge".
void side_and_central_panels(const std::function<void()>& left, const std::function<void()>& central);

inline constexpr float left_panel_initial_width = 200.0f;
inline constexpr float left_panel_min_width = 96.0f;

}  // namespace vorlune::ui
