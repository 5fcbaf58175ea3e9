#include "images/download.h"
#include "shell/app.h"
#include "tasks/runtime.h"
#include "ui/units.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vorlune {
namespace {

float fraction(const Progress& p) { return static_cast<float>(p.current) / static_cast<float>(p.total); }

// One row under a bar: "12.3 MB of 45.6 MB", the rate, the time left when
// known, "3 of 5 layers".
void phase_row(const PhaseDetails& d) {
    ui::label(ui::decimal_size(static_cast<double>(d.current), " ") + " of " +
              ui::decimal_size(static_cast<double>(d.total), " "));
    ImGui::SameLine();
    ui::label(ui::decimal_size(d.rate, " ") + "/s");
    if (d.seconds_left) {
        ImGui::SameLine();
        ui::label(ui::time_left_text(*d.seconds_left));
    }
    ImGui::SameLine();
    ui::label(std::to_string(d.layers_done) + " of " + std::to_string(d.layers) + " layers");
}

}  // namespace

void VorluneApp::store_page() {
    ui::heading("Store page");
    if (download_progress) {
        ui::label("Download progress:");
        ui::progress_bar(fraction(*download_progress));
        if (pull_details) phase_row(pull_details->download);
    }
    if (extract_progress) {
        ui::label("Extract progress:");
        ui::progress_bar(fraction(*extract_progress));
        if (pull_details) phase_row(pull_details->extract);
    }
    ui::text_field("##image_name", image_name);
    if (ui::button("Download image") && docker) spawn(download_image(*docker, sender, image_name));
}

}  // namespace vorlune
