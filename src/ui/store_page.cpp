#include "images/download.h"
#include "shell/app.h"
#include "tasks/runtime.h"
#include "ui/units.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vorlune {
namespace {

// A pull sends its details every PullMeter::interval while records come;
// only past a few of those has nothing come.
constexpr std::chrono::milliseconds pull_details_grace = PullMeter::interval * 5;

PhaseDetails aged(PhaseDetails d, std::chrono::duration<double> stalled) {
    // The rate was over the last RateWindow::span; the stalled part of it
    // carried nothing.
    const double span = std::chrono::duration<double>(RateWindow::span).count();
    const double kept = std::clamp(1.0 - stalled.count() / span, 0.0, 1.0);
    if (kept == 1.0) return d;
    d.rate *= kept;
    if (d.seconds_left && d.rate > 0)
        *d.seconds_left /= kept;
    else
        d.seconds_left.reset();
    return d;
}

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

PullDetails aged_pull_details(const PullDetails& details, std::chrono::steady_clock::duration age) {
    const auto stalled = std::max<std::chrono::steady_clock::duration>(age - pull_details_grace, {});
    return {aged(details.download, stalled), aged(details.extract, stalled)};
}

std::optional<PullDetails> VorluneApp::shown_pull_details() const {
    if (!pull_details) return std::nullopt;
    return aged_pull_details(*pull_details, clock() - pull_details_time);
}

std::optional<double> VorluneApp::wait_seconds() const {
    if (animating()) return ui::spinner_step_seconds;
    // Only a shown rate that still falls needs frames; once it is 0 nothing
    // changes until the next message.
    if (docker && page == Page::Store && (download_progress || extract_progress)) {
        if (const auto shown = shown_pull_details();
            shown && ((download_progress && shown->download.rate > 0) || (extract_progress && shown->extract.rate > 0)))
            return pull_refresh_seconds;
    }
    return std::nullopt;
}

void VorluneApp::store_page() {
    ui::heading("Store page");
    const std::optional<PullDetails> details = shown_pull_details();
    if (download_progress) {
        ui::label("Download progress:");
        ui::progress_bar(fraction(*download_progress));
        if (details) phase_row(details->download);
    }
    if (extract_progress) {
        ui::label("Extract progress:");
        ui::progress_bar(fraction(*extract_progress));
        if (details) phase_row(details->extract);
    }
    ui::text_field("##image_name", image_name);
    if (ui::button("Download image") && docker) spawn(download_image(*docker, sender, image_name));
}

}  // namespace vorlune
