/*
 * Draws the pages' text, buttons, lists, links and panels with Dear ImGui and, while a recorder is
 * set, notes what was drawn with its place on screen. Widgets submit their ImGui item first and
 * then call record(), which reads the rectangle of the last item. The recorder, the heading font
 * and the scale are plain globals without a lock, shared by all widgets, so drawing belongs on one
 * thread. set_scale() builds the fonts and the style that the widgets then draw with.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

// DejaVu Sans, turned into an array at build time (src/ui/CMakeLists.txt).
extern unsigned char embedded_font[];
extern unsigned int embedded_font_len;

namespace vorlune::ui {
namespace {

// Not owned: whoever sets it must keep it alive until another pointer or null is set.
Recorder* recorder = nullptr;
// Points into the font atlas, so it has to be fetched again whenever the atlas is cleared; null
// until set_scale() has run.
ImFont* heading_font = nullptr;
float current_scale = 1.0f;

// Call it straight after the widget's own item, as another item in between would give its
// rectangle instead. The text is copied, so the view may end with the call.
void record(const char* kind, std::string_view text, float fraction = 0, std::string target = {}) {
    if (!recorder) return;
    recorder->items.push_back(DrawnItem{kind, std::string(text), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        fraction, std::move(target)});
}

// A string_view need not end in a zero byte, so ImGui is given the end of the text explicitly.
const char* end_of(std::string_view text) { return text.data() + text.size(); }

}  // namespace

void set_recorder(Recorder* r) { recorder = r; }

float scale() { return current_scale; }

// Rebuilds fonts and style for a new scale. It needs a current ImGui context and must run between
// frames, because ImGui locks the atlas during one. The glyph ranges are inclusive pairs ended by
// 0, and static because the atlas keeps only a pointer to them.
void set_scale(float scale) {
    // Latin, Latin-1, Latin Extended-A, general punctuation and the euro sign.
    static const ImWchar glyphs[] = {0x0020, 0x017f, 0x2010, 0x205e, 0x20ac, 0x20ac, 0};
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    // Every texel uploaded costs at start with software OpenGL: no padding to a power of two.
    io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ImFontConfig config;
    // The font lives in the program for its whole run.
    config.FontDataOwnedByAtlas = false;
    // Rasterised at the exact pixel size and placed on whole pixels, glyphs are
    // sharp without oversampling, which would triple the atlas and its start-up cost.
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    // The first font added is ImGui's default, so the body font must come before the heading font.
    io.Fonts->AddFontFromMemoryTTF(embedded_font, static_cast<int>(embedded_font_len), body_font_size * scale, &config,
                                   glyphs);
    heading_font = io.Fonts->AddFontFromMemoryTTF(embedded_font, static_cast<int>(embedded_font_len),
                                                  heading_font_size * scale, &config, glyphs);
    io.Fonts->Build();
    // Starts from an unscaled style, since ScaleAllSizes() multiplies what is there: scaling the
    // current one by 1.5 and later by 2 would leave it at 3.
    ImGuiStyle style;
    style.ScaleAllSizes(scale);
    ImGui::GetStyle() = style;
    current_scale = scale;
}

HeadlessContext::HeadlessContext() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    // Without file names ImGui neither reads nor writes its settings and log files. The display
    // size is set by hand, as no platform backend is there to give one.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    // Also builds the font atlas, which NewFrame needs even with nothing to show it on.
    set_scale(1.0f);
}

HeadlessContext::~HeadlessContext() { ImGui::DestroyContext(context_); }

// Before the first set_scale() there is no heading font and the current one serves. Push and pop
// hang on the same test, so they stay in balance.
void heading(std::string_view text) {
    if (heading_font) ImGui::PushFont(heading_font);
    ImGui::TextUnformatted(text.data(), end_of(text));
    if (heading_font) ImGui::PopFont();
    record("heading", text);
}

void label(std::string_view text) {
    ImGui::TextUnformatted(text.data(), end_of(text));
    record("label", text);
}

// A wrap position of 0 wraps at the right edge of the window's content. It is recorded as "label",
// like the unwrapped kind.
void wrapped_label(std::string_view text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopTextWrapPos();
    record("label", text);
}

void dimmed_label(std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopStyleColor();
    record("label", text);
    // Marks the entry that record() has just added, so nothing may be recorded in between.
    if (recorder) recorder->items.back().dimmed = true;
}

bool button(const char* text) {
    const bool clicked = ImGui::Button(text);
    record("button", text);
    return clicked;
}

bool choice(std::string_view text) {
    // Read before the Selectable, which moves the cursor on; the text is painted at this spot
    // afterwards.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The text serves as the id, as every row has the same label; rows with equal text under the
    // same parent id would share one.
    ImGui::PushID(text.data(), end_of(text));
    // The text is drawn apart: a label would read "##" in it as an id.
    const bool clicked = ImGui::Selectable("##choice", false, 0, ImVec2(0, ImGui::GetTextLineHeight()));
    ImGui::PopID();
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), end_of(text));
    record("choice", text);
    return clicked;
}

// Every row has the same label, so the caller must push an id of its own for each line. A long
// line is painted only in part but recorded whole.
bool log_line(std::string_view prefix, std::string_view text, bool marked, bool selected) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // No text in the label: Selectable would read "##" in a line as an id.
    const bool clicked = ImGui::Selectable("##line", selected, 0, ImVec2(0, ImGui::GetTextLineHeight()));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    float x = at.x;
    if (!prefix.empty()) {
        draw->AddText(ImVec2(x, at.y), ImGui::GetColorU32(ImGuiCol_TextDisabled), prefix.data(), end_of(prefix));
        x += ImGui::CalcTextSize(prefix.data(), end_of(prefix)).x + ImGui::GetStyle().ItemSpacing.x;
    }
    // Cuts by bytes, then steps back while the next byte continues a character. If the cut falls
    // after the first byte of a three-byte character, that byte is dropped too, and the text ends
    // before the character.
    std::string_view shown = text.substr(0, log_line_shown);
    // Not inside a UTF-8 sequence.
    while (shown.size() < text.size() && !shown.empty() &&
           (static_cast<unsigned char>(text[shown.size()]) & 0xc0) == 0x80)
        shown.remove_suffix(1);
    const ImU32 colour = marked ? IM_COL32(240, 110, 100, 255) : ImGui::GetColorU32(ImGuiCol_Text);
    draw->AddText(ImVec2(x, at.y), colour, shown.data(), end_of(shown));
    record("log_line", text);
    if (recorder) {
        recorder->items.back().marked = marked;
        recorder->items.back().selected = selected;
    }
    return clicked;
}

void text_field(const char* id, std::string& text) {
    // This overload for std::string resizes the string as the user types, so `text` already holds
    // the edit when it is recorded.
    ImGui::InputText(id, &text);
    record("text_field", text);
}

void progress_bar(float fraction) {
    // NaN (0/0 never reaches here, but a huge count pair could) shows empty.
    const float shown = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    // A width of -FLT_MIN stretches the bar to the right edge, and the empty overlay keeps ImGui
    // from writing its own percentage.
    ImGui::ProgressBar(shown, ImVec2(-FLT_MIN, 0), "");
    record("progress", "", shown);
}

void spinner() {
    const float radius = ImGui::GetTextLineHeight() * 0.5f;
    const float thickness = std::max(2.0f * current_scale, radius * 0.3f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(radius * 2, radius * 2);
    ImGui::Dummy(size);
    const ImVec2 centre(pos.x + radius, pos.y + radius);
    // Time goes in whole steps, so the picture changes only once per spinner_step_seconds and
    // frames in between would look the same.
    const double step = std::floor(ImGui::GetTime() / spinner_step_seconds);
    // Eight steps make a turn: step 10 leaves 2, a start at 90 degrees. The remainder is taken in
    // double, before the narrowing to float, so a long run does not make it coarse.
    const float start = static_cast<float>(std::fmod(step, 8.0)) * (IM_PI / 4);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Three quarters of a circle. Half the thickness comes off the radius so that the stroke stays
    // inside the square reserved by Dummy().
    draw->PathArcTo(centre, radius - thickness * 0.5f, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
    record("spinner", "", start);
}

bool link(std::string_view text, const std::string& target) {
    const ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered];
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::PushID(text.data(), end_of(text));
    // A button's behaviour: it opens on release over the link, not on the press.
    ImVec2 size = ImGui::CalcTextSize(text.data(), end_of(text));
    // ImGui asserts that an invisible button has a size, and empty text would have no width.
    size.x = std::max(size.x, 1.0f);
    const bool clicked =
        ImGui::InvisibleButton("link", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
    ImGui::PopID();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(min, ImGui::GetColorU32(colour), text.data(), end_of(text));
    // The tooltip shows the target itself, which need not be the same as the text.
    if (ImGui::IsItemHovered()) {
        draw->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(colour));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(target.c_str(), target.c_str() + target.size());
        ImGui::EndTooltip();
    }
    record("link", text, 0, target);
    return clicked;
}

namespace {

constexpr std::string_view ellipsis = "\xe2\x80\xa6";

// The first `status_text_lines` lines of `text` wrapped at `width`, as Dear
// ImGui wraps them, with an ellipsis when that cuts it.
std::string status_lines(std::string_view text, float width) {
    ImFont* font = ImGui::GetFont();
    // The wrapping call wants a factor on the font's own size, not a size in pixels.
    const float font_scale = ImGui::GetFontSize() / font->FontSize;
    const float ellipsis_width = ImGui::CalcTextSize(ellipsis.data(), end_of(ellipsis)).x;
    const char* s = text.data();
    const char* end = end_of(text);
    for (int line = 1; s < end; ++line) {
        const char* eol = font->CalcWordWrapPositionA(font_scale, s, end, width);
        // When not even one character fits, the wrap position is `s` itself; moving on by a byte
        // keeps the loop from standing still.
        if (eol == s) ++eol;
        // On the last line allowed, a rest that fits leaves the text whole. Otherwise the line is
        // wrapped again, narrower by the ellipsis, so that the ellipsis fits on it, with at least
        // one byte kept.
        if (line == status_text_lines) {
            if (eol >= end) break;
            eol = std::max(s + 1, font->CalcWordWrapPositionA(font_scale, s, end, width - ellipsis_width));
            std::string cut(text.data(), eol);
            cut += ellipsis;
            return cut;
        }
        // The blanks at a break are skipped, so the next line does not start with them.
        s = eol;
        while (s < end && (*s == ' ' || *s == '\t')) ++s;
    }
    return std::string(text);
}

// The content width inside the status panel, worked out without being in it: a work area of 640
// with padding 8 and indent 20 leaves 604. It has to match the padding that
// side_and_central_panels() gives that panel.
float status_width(float indent) {
    return std::max(1.0f, ImGui::GetMainViewport()->WorkSize.x - 2 * ImGui::GetStyle().WindowPadding.x - indent);
}

}  // namespace

void status_text(std::string_view text) {
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const std::string shown = status_lines(text, width);
    // Wrap positions count from the window's left edge, so the cursor's place is added to the
    // width.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    // Records the text as cut; the whole text is recorded as "tooltip" while the pointer is over
    // it.
    record("status", shown);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetMainViewport()->WorkSize.x * 0.8f);
        ImGui::TextUnformatted(text.data(), end_of(text));
        ImGui::PopTextWrapPos();
        record("tooltip", text);
        ImGui::EndTooltip();
    }
}

// Uses the same cut as status_text(), so the height is right only if `indent` matches where the
// text will be drawn.
float status_text_height(std::string_view text, float indent) {
    const float width = status_width(indent);
    const std::string shown = status_lines(text, width);
    return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false, width).y;
}

// Fills the work area with one root window holding the left panel, the grip, the central panel
// and, below them, the status panel. The callbacks run inside their panels in that order; with
// `status_rows` at 0, `status` is not called.
void side_and_central_panels(const std::function<void()>& left, const std::function<void()>& central, int status_rows,
                             const std::function<void()>& status) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##vorlune", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoBackground);
    // The root window has taken the three values by now; popping them here gives the panels inside
    // their usual padding.
    ImGui::PopStyleVar(3);

    // The dragged width lives in the root window's storage under the panel's
    // id, as the user left it; only what is drawn is fitted to the window.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID dragged_id = ImGui::GetID("left_panel");
    const ImGuiID grab_id = ImGui::GetID("left_panel_grab");
    const float dragged = storage->GetFloat(dragged_id, left_panel_initial_width);
    const float s = current_scale;
    const float grip = grip_width * s;
    const float origin = ImGui::GetCursorScreenPos().x;
    const float available = ImGui::GetContentRegionAvail().x;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Rows have one gap fewer than their number. Two rows of frame height 19 with spacing 4 and
    // padding 8 need 2 * 23 - 4 + 16 = 58.
    const float status_height = status_rows > 0 ? status_rows * ImGui::GetFrameHeightWithSpacing() -
                                                      style.ItemSpacing.y + style.WindowPadding.y * 2
                                                : 0.0f;
    // At least 1, because BeginChild() reads 0 or less as a size measured from the room left.
    const float height = std::max(
        1.0f, ImGui::GetContentRegionAvail().y - (status_rows > 0 ? status_height + style.ItemSpacing.y : 0.0f));
    auto fitted = [&](float width) {
        // In a window too narrow for both, the panel's minimum wins.
        return std::max(left_panel_min_width * s, std::min(width, available - grip - central_min_width * s));
    };
    // Kept in points, so that it scales with the display.
    const float width = fitted(dragged * s);

    ImGui::BeginChild("left_panel", ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    left();
    ImGui::EndChild();

    ImGui::SameLine(0, 0);
    const ImVec2 edge = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("left_panel_edge", ImVec2(grip, height));
    const float pointer = ImGui::GetIO().MousePos.x;
    // Remembers how far into the grip it was pressed. Pressed at 303 on an edge at 300 that is 3,
    // so with the origin at 0 a move to 350 asks for a width of 347. The left panel is already
    // drawn, so the new width shows from the next frame.
    if (ImGui::IsItemActivated()) storage->SetFloat(grab_id, pointer - edge.x);
    // The edge keeps the spot where it was grabbed under the pointer.
    if (ImGui::IsItemActive()) storage->SetFloat(dragged_id, fitted(pointer - storage->GetFloat(grab_id) - origin) / s);
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const float x = edge.x + grip * 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, edge.y), ImVec2(x, edge.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    if (recorder)
        recorder->items.push_back(
            DrawnItem{"panel_edge", "left_panel", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), 0, {}});

    ImGui::SameLine(0, 0);
    ImGui::BeginChild("central_panel", ImVec2(0, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    central();
    ImGui::EndChild();

    if (status_rows > 0) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        // The line runs through the middle of the spacing that was left free when `height` was
        // worked out.
        ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x, top.y - style.ItemSpacing.y * 0.5f),
                                            ImVec2(top.x + available, top.y - style.ItemSpacing.y * 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::BeginChild("status_line", ImVec2(0, status_height), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
        status();
        ImGui::EndChild();
    }
    ImGui::End();
}

}  // namespace vorlune::ui
