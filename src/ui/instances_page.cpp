/*
 * Shows the containers in two groups, running ones first, and turns clicks into tasks, log views
 * or opened links. apply() stores a new list and splits it into two sets of indices, which draw()
 * walks separately. Actions address a container by its key, while the labels show its name as
 * received. Stop, Start and Remove are spawned on the runtime, so drawing goes on while they work.
 */
#include "ui/instances_page.h"

#include "containers/actions.h"
#include "messages/runtime.h"
#include "ui/link_opener.h"
#include "ui/log_windows.h"
#include "ui/port_links.h"
#include "ui/rows.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <optional>

namespace vorlune {
namespace {

// The view points into the container's own string and holds only as long as that container does.
// It is empty when there is no name.
std::string_view first_name(const ContainerSummary& c) {
    return c.names && !c.names->empty() ? std::string_view(c.names->front()) : std::string_view();
}

// What the daemon's container paths take: the id, else the name without its "/".
std::string container_key(const ContainerSummary& c) {
    // The id wins when present. Without one, "/web" becomes "web", and a container with neither
    // gives an empty key.
    if (c.id) return *c.id;
    std::string_view name = first_name(c);
    if (name.starts_with('/')) name.remove_prefix(1);
    return std::string(name);
}

// The links to the published TCP ports, each once (the daemon lists a port
// once per address family).
std::vector<std::string> port_links(const ContainerSummary& c, const std::string& engine_host) {
    std::vector<std::string> links;
    for (const Port& p : c.ports) {
        // Skips ports that are not published, have no positive public number or are not TCP, since
        // the links are for a browser.
        if (!p.public_port || *p.public_port <= 0 || p.type != "tcp") continue;
        const auto host = port_host(engine_host, p);
        // No host for this port means no link; the remaining ports are still tried.
        if (!host) continue;
        std::string link = "http://" + *host + ":" + std::to_string(*p.public_port);
        // Compares whole links: port 8080 listed twice with the same host gives one link, but with
        // two different hosts it gives two. The order of the ports is kept.
        if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
    }
    return links;
}

// A missing state counts as running. Both row functions use this one test, so each container lands
// in exactly one group.
bool is_running(const ContainerSummary& c) { return !c.state || *c.state == "running"; }

}  // namespace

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

void InstancesPage::apply(ContainerList list) {
    containers = std::move(list.containers);
    containers_known = true;
    // Both sets hold indices into the list stored above, so they must be rebuilt whenever it is
    // replaced.
    running_rows = instance_rows_of(containers);
    stopped_rows = stopped_rows_of(containers);
}

void InstancesPage::draw(const PageContext& context, LogWindows& logs) {
    const std::optional<DockerClient>& docker = context.docker;
    const MessageSender& sender = context.sender;
    ui::heading("Instances page");
    // Looks at all containers, not just the running rows, so the hint stays away while stopped
    // ones are listed.
    if (containers_known && containers.empty()) ui::label("No containers yet: run one from Installed");
    ui::clipped_rows(running_rows, [&](std::size_t i) {
        const ContainerSummary& c = containers[i];
        // The buttons first: a container's generated name is long enough to
        // push anything after it out of a narrow window.
        if (ui::button("Stop") && docker) spawn(stop_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        // Not tied to the client here, unlike the buttons that spawn a task. The name is copied
        // because the view would not outlive the next list.
        if (ui::button("Logs")) logs.open(context, container_key(c), std::string(first_name(c)));
        ImGui::SameLine();
        ui::label(first_name(c));
        ImGui::SameLine();
        ui::label(c.image ? std::string_view(*c.image) : std::string_view());
        // The links need the client's host, so a row without a client ends at the image.
        if (docker)
            for (const std::string& target : port_links(c, docker->link_host())) {
                ImGui::SameLine();
                if (ui::link(target, target)) open_link(target);
            }
    });
    // These rows offer Start in place of Stop, and end with the status text instead of links.
    ui::clipped_rows(stopped_rows, [&](std::size_t i) {
        const ContainerSummary& c = containers[i];
        if (ui::button("Start") && docker) spawn(start_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        if (ui::button("Remove") && docker) spawn(remove_instance(*docker, sender, container_key(c)));
        ImGui::SameLine();
        if (ui::button("Logs")) logs.open(context, container_key(c), std::string(first_name(c)));
        ImGui::SameLine();
        ui::dimmed_label(first_name(c));
        ImGui::SameLine();
        ui::dimmed_label(c.image ? std::string_view(*c.image) : std::string_view());
        ImGui::SameLine();
        ui::dimmed_label(c.status ? std::string_view(*c.status) : std::string_view());
    });
}

}  // namespace vorlune
