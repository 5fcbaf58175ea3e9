#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

namespace vorlune::ui {
namespace {

Recorder* recorder = nullptr;
ImFont* heading_font = nullptr;

void record(const char* kind, std::string_view text, float fraction = 0, std::string target = {}) {
    if (!recorder) return;
    recorder->items.push_back(DrawnItem{kind, std::string(text), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        fraction, std::move(target)});
}

const char* end_of(std::string_view text) { return text.data() + text.size(); }

}  // namespace

void set_recorder(Recorder* r) { recorder = r; }

void setup_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->AddFontDefault();
    ImFontConfig config;
    config.SizePixels = 20.0f;
    heading_font = io.Fonts->AddFontDefault(&config);
}

HeadlessContext::HeadlessContext() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    setup_fonts();
    // Builds the font atlas, which NewFrame needs even with nothing to show it on.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

HeadlessContext::~HeadlessContext() { ImGui::DestroyContext(context_); }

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

void dimmed_label(std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopStyleColor();
    record("label", text);
    if (recorder) recorder->items.back().dimmed = true;
}

bool button(const char* text) {
    const bool clicked = ImGui::Button(text);
    record("button", text);
    return clicked;
}

void text_field(const char* id, std::string& text) {
    ImGui::InputText(id, &text);
    record("text_field", text);
}

void progress_bar(float fraction) {
    // NaN (0/0 never reaches here, but a huge count pair could) shows empty.
    const float shown = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    ImGui::ProgressBar(shown, ImVec2(-FLT_MIN, 0), "");
    record("progress", "", shown);
}

void spinner() {
    const float radius = ImGui::GetTextLineHeight() * 0.5f;
    const float thickness = std::max(2.0f, radius * 0.3f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(radius * 2, radius * 2);
    ImGui::Dummy(size);
    const ImVec2 centre(pos.x + radius, pos.y + radius);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius - thickness * 0.5f, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
    record("spinner", "");
}

bool link(std::string_view text, const std::string& target) {
    const ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered];
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopStyleColor();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    bool clicked = false;
    if (ImGui::IsItemHovered()) {
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(colour));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(target.c_str(), target.c_str() + target.size());
        ImGui::EndTooltip();
        clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Middle);
    }
    record("link", text, 0, target);
    return clicked;
}

void side_and_central_panels(const std::function<void()>& left, const std::function<void()>& central) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##vorlune", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(3);

    // The dragged width lives in the root window's storage under the panel's id.
    float& width = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("left_panel"), left_panel_initial_width);
    width = std::max(width, left_panel_min_width);
    const float height = ImGui::GetContentRegionAvail().y;

    ImGui::BeginChild("left_panel", ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    left();
    ImGui::EndChild();

    ImGui::SameLine(0, 0);
    const float grip = 6.0f;
    const ImVec2 edge = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("left_panel_edge", ImVec2(grip, height));
    if (ImGui::IsItemActive()) width = std::max(width + ImGui::GetIO().MouseDelta.x, left_panel_min_width);
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const float x = edge.x + grip * 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, edge.y), ImVec2(x, edge.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    if (recorder)
        recorder->items.push_back(DrawnItem{"panel_edge", "left_panel", ImGui::GetItemRectMin(),
                                            ImGui::GetItemRectMax(), 0, {}});

    ImGui::SameLine(0, 0);
    ImGui::BeginChild("central_panel", ImVec2(0, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    central();
    ImGui::EndChild();
    ImGui::End();
}

}  // namespace vorlune::ui
