#include "images/manage.h"
#include "images/run.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "ui/link_opener.h"
#include "ui/units.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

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

bool is_running(const ContainerSummary& c) { return !c.state || *c.state == "running"; }

std::string_view first_name(const ContainerSummary& c) {
    return c.names && !c.names->empty() ? std::string_view(c.names->front()) : std::string_view();
}

// What the daemon's container paths take: the id, else the name without its "/".
std::string container_key(const ContainerSummary& c) {
    if (c.id) return *c.id;
    std::string_view name = first_name(c);
    if (name.starts_with('/')) name.remove_prefix(1);
    return std::string(name);
}

// The published TCP ports, each once (the daemon lists one per address family).
std::vector<std::int64_t> published_tcp_ports(const ContainerSummary& c) {
    std::vector<std::int64_t> ports;
    for (const Port& p : c.ports)
        if (p.public_port && *p.public_port > 0 && p.type == "tcp" &&
            std::find(ports.begin(), ports.end(), *p.public_port) == ports.end())
            ports.push_back(*p.public_port);
    return ports;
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
        if (is_running(containers[i])) rows.push_back(i);
    return rows;
}

std::vector<std::size_t> stopped_rows_of(const std::vector<ContainerSummary>& containers) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < containers.size(); ++i)
        if (!is_running(containers[i])) rows.push_back(i);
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
    const auto now = std::chrono::system_clock::now();
    clipped_rows(installed_rows, [&](std::size_t i) {
        const ImageSummary& image = images[i];
        const std::string& tag = first_tag(image);
        // The buttons before the details, so that a long tag pushes only text out of view.
        ui::label(tag);
        ImGui::SameLine();
        if (ui::button("Run") && docker) spawn(run_container(*docker, tag));
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_image_tag(*docker, sender, tag));
        ImGui::SameLine();
        ui::label(ui::decimal_size(static_cast<double>(image.size)));
        ImGui::SameLine();
        ui::label(ui::age_text(image.created, now));
    });
}

void VorluneApp::instances_page() {
    ui::heading("Instances page");
    clipped_rows(instance_rows, [&](std::size_t i) {
        const ContainerSummary& c = containers[i];
        // The buttons first: a container's generated name is long enough to
        // push anything after it out of a narrow window.
        if (ui::button("Stop") && docker) spawn(stop_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        ui::label(first_name(c));
        ImGui::SameLine();
        ui::label(c.image ? std::string_view(*c.image) : std::string_view());
        if (docker)
            for (const std::int64_t port : published_tcp_ports(c)) {
                const std::string target = "http://" + docker->link_host() + ":" + std::to_string(port);
                ImGui::SameLine();
                if (ui::link(target, target)) open_link(target);
            }
    });
    clipped_rows(stopped_rows, [&](std::size_t i) {
        const ContainerSummary& c = containers[i];
        if (ui::button("Start") && docker) spawn(start_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        ui::dimmed_label(first_name(c));
        ImGui::SameLine();
        ui::dimmed_label(c.image ? std::string_view(*c.image) : std::string_view());
        ImGui::SameLine();
        ui::dimmed_label(c.status ? std::string_view(*c.status) : std::string_view());
    });
}

}  // namespace vorlune
