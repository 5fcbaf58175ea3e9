/*
 * Lists the local images that carry a real tag and starts work on them. apply() stores a new list
 * and derives from it the row indices that draw() walks. Run and Remove spawn tasks on the
 * runtime, so the frame does not wait for them, while the other button opens the run form.
 */
#include "ui/installed_page.h"

#include "images/remove.h"
#include "images/run.h"
#include "messages/runtime.h"
#include "ui/rows.h"
#include "ui/run_form.h"
#include "ui/units.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vorlune {
namespace {

// The first real tag; the daemon's "<none>:<none>" placeholder is no tag.
const std::string& first_tag(const ImageSummary& image) {
    for (const auto& tag : image.repo_tags)
        if (tag != untagged_reference) return tag;
    // Needs at least one tag. Images reached through the rows have a real one, so for them the
    // loop has already returned.
    return image.repo_tags.front();
}

}  // namespace

std::vector<std::size_t> installed_rows_of(const std::vector<ImageSummary>& images) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < images.size(); ++i)
        for (const auto& tag : images[i].repo_tags)
            if (tag != untagged_reference) {
                rows.push_back(i);
                // One row per image: with tags "a:1" and "a:2" it is listed once, under "a:1".
                break;
            }
    return rows;
}

void InstalledPage::apply(ImageList list) {
    images = std::move(list.images);
    images_known = true;
    // The rows are indices into the list just stored, so the two must change together.
    rows = installed_rows_of(images);
}

void InstalledPage::draw(const PageContext& context, RunForm& form) {
    const std::optional<DockerClient>& docker = context.docker;
    ui::heading("Installed page");
    if (images_known && rows.empty()) ui::label("No images yet: download one from the Store");
    const auto now = std::chrono::system_clock::now();
    ui::clipped_rows(rows, [&](std::size_t i) {
        const ImageSummary& image = images[i];
        const std::string& tag = first_tag(image);
        // The buttons before the details, so that a long tag pushes only text out of view.
        ui::label(tag);
        ImGui::SameLine();
        // The button stands before the client test, so it is drawn without a client too; a click
        // then does nothing.
        if (ui::button("Run") && docker) spawn(run_container(*docker, tag));
        ImGui::SameLine();
        if (ui::button("Run\u2026") && docker) form.show(context, tag);
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_image_tag(*docker, context.sender, tag));
        ImGui::SameLine();
        ui::label(ui::decimal_size(static_cast<double>(image.size)));
        ImGui::SameLine();
        ui::label(ui::age_text(image.created, now));
    });
}

}  // namespace vorlune
