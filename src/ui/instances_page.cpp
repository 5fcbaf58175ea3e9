#include "images/containers.h"
#include "shell/app.h"
#include "tasks/runtime.h"
#include "ui/link_opener.h"
#include "ui/rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vorlune {
namespace {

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

void VorluneApp::instances_page() {
    ui::heading("Instances page");
    if (containers_known && containers.empty()) ui::label("No containers yet: run one from Installed");
    ui::clipped_rows(instance_rows, [&](std::size_t i) {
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
    ui::clipped_rows(stopped_rows, [&](std::size_t i) {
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
