#include "images/run.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vorlune {
namespace {

// The first real tag; the daemon's "<none>:<none>" placeholder is no tag.
const std::string& first_tag(const ImageSummary& image) {
    for (const auto& tag : image.repo_tags)
        if (tag != untagged_reference) return tag;
    return image.repo_tags.front();
}

// Draws only the rows in view: `rows` holds the indices to show.
template <class Row>
void clipped_rows(const std::vector<std::size_t>& rows, Row draw_row) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            ImGui::PushID(static_cast<int>(rows[i]));
            draw_row(rows[i]);
            ImGui::PopID();
        }
}

}  // namespace

std::vector<std::size_t> installed_rows_of(const std::vector<ImageSummary>& images) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < images.size(); ++i)
        for (const auto& tag : images[i].repo_tags)
            if (tag != untagged_reference) {
                rows.push_back(i);
                break;
            }
    return rows;
}

std::vector<std::size_t> instance_rows_of(const std::vector<ContainerSummary>& containers) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < containers.size(); ++i)
        if (!containers[i].state || *containers[i].state == "running") rows.push_back(i);
    return rows;
}

void VorluneApp::central_page() {
    if (!docker) {
        ui::spinner();
        ImGui::SameLine();
        ui::heading("Initializing docker");
        return;
    }
    switch (page) {
    case Page::Store: store_page(); break;
    case Page::Installed: installed_page(); break;
    case Page::Instances: instances_page(); break;
    case Page::Network: network_page(); break;
    }
}

void VorluneApp::installed_page() {
    ui::heading("Installed page");
    clipped_rows(installed_rows, [&](std::size_t i) {
        const std::string& tag = first_tag(images[i]);
        ui::label(tag);
        ImGui::SameLine();
        if (ui::button("Run") && docker) spawn(run_container(*docker, tag));
    });
}

void VorluneApp::instances_page() {
    ui::heading("Instances page");
    clipped_rows(instance_rows, [&](std::size_t i) {
        const ContainerSummary& c = containers[i];
        ui::label(c.names && !c.names->empty() ? std::string_view(c.names->front()) : std::string_view());
        ImGui::SameLine();
        ui::label(c.image ? std::string_view(*c.image) : std::string_view());
    });
}

}  // namespace vorlune
