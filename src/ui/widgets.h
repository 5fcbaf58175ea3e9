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
    std::string kind;       // "heading", "label", "button", "text_field", "progress", "spinner", "link"
    std::string text;       // what it shows (a button's label, a link's label)
    ImVec2 min, max;        // its rectangle on screen
    float fraction = 0;     // a progress bar's clamped fill; a spinner's angle
    std::string target;     // a link's target
    bool dimmed = false;    // a label drawn in the disabled-text colour
    bool marked = false;    // a log line from standard error
    bool selected = false;  // a log line that is selected
};

struct Recorder {
    std::vector<DrawnItem> items;
};

// Tests install a recorder; the program runs with none.
void set_recorder(Recorder* recorder);

// The display's content scale: every size in points is multiplied by it.
float scale();
// Sets the scale for the current context: the body and heading fonts are
// rasterised anew at the scaled size and every style size is scaled. Only
// between frames; the renderer must then make its font texture again.
void set_scale(float scale);

// A Dear ImGui context with no window, 640 by 480 at scale 1 with the
// program's fonts:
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
// A label wrapped at the window's edge, for lines that may be long.
void wrapped_label(std::string_view text);
// A label in the dimmer colour of disabled text.
void dimmed_label(std::string_view text);
bool button(const char* text);
// A single-line field with no label of its own; `id` keeps it apart.
void text_field(const char* id, std::string& text);
// `fraction` is limited to 0..1 here.
void progress_bar(float fraction);
// The animated busy indicator. It moves in steps, an eighth of a turn each
// `spinner_step_seconds`, so frames while it shows need come no faster.
void spinner();
inline constexpr double spinner_step_seconds = 0.25;
// Link-styled text with a pointing hand and a tooltip showing `target`.
// True when the primary or the middle button, pressed on the link, is
// released over it.
bool link(std::string_view text, const std::string& target);

// One line of a list to choose from, the full width, showing `text` as it
// is; recorded as "choice". True when clicked.
bool choice(std::string_view text);
// One selectable line of a log view, the full width: `prefix` (a
// timestamp) dimmed, then `text`, in the error colour when `marked`. Shows
// at most the first `log_line_shown` bytes. True when clicked.
bool log_line(std::string_view prefix, std::string_view text, bool marked, bool selected);
inline constexpr std::size_t log_line_shown = 4096;

// One line of the status line, wrapped at the window's edge into at most
// `status_text_lines` lines (cut with "…" past them); the whole text shows in
// a tooltip on hover, recorded as "tooltip".
void status_text(std::string_view text);
inline constexpr int status_text_lines = 4;
// The height status_text takes for `text` drawn `indent` from the status
// line's left edge.
float status_text_height(std::string_view text, float indent = 0);

// Lays out the resizable left panel "left_panel" and the central panel over
// the whole window, and below them, when `status_rows` is above 0, the status
// line drawn by `status`. The panel's inner edge, recorded as "panel_edge", follows
// the pointer while dragged, within the window.
void side_and_central_panels(const std::function<void()>& left, const std::function<void()>& central,
                             int status_rows = 0, const std::function<void()>& status = {});

// Sizes in points.
inline constexpr float body_font_size = 15.0f;
inline constexpr float heading_font_size = 22.0f;
inline constexpr float left_panel_initial_width = 200.0f;
inline constexpr float left_panel_min_width = 96.0f;
// The central page keeps at least this width beside the panel and its grip.
inline constexpr float central_min_width = 96.0f;
inline constexpr float grip_width = 6.0f;

}  // namespace vorlune::ui
