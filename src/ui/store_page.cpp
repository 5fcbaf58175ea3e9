#include "images/download.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "ui/widgets.h"

namespace vorlune {
namespace {

float fraction(const Progress& p) { return static_cast<float>(p.current) / static_cast<float>(p.total); }

}  // namespace

void VorluneApp::store_page() {
    ui::heading("Store page");
    if (download_progress) {
        ui::label("Download progress:");
        ui::progress_bar(fraction(*download_progress));
    }
    if (extract_progress) {
        ui::label("Extract progress:");
        ui::progress_bar(fraction(*extract_progress));
    }
    ui::text_field("##image_name", image_name);
    if (ui::button("Download image") && docker) spawn(download_image(*docker, sender, image_name));
}

}  // namespace vorlune
