#include "shell/app.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <ctime>

namespace vorlune {
namespace {

std::string clock_text(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

int VorluneApp::status_rows() const { return (failure_line ? 1 : 0) + (progress_line && !docker ? 1 : 0); }

void VorluneApp::status_line() {
    // The bootstrap's progress matters only until the daemon answers.
    if (progress_line && !docker) ui::status_text(progress_line->text);
    if (failure_line) {
        const std::string text = clock_text(failure_line->time) + "  " + failure_line->text;
        if (ui::button("Dismiss")) failure_line.reset();
        ImGui::SameLine();
        ui::status_text(text);
    }
}

}  // namespace vorlune
