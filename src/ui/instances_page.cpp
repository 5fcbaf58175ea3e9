#include "containers/actions.h"
#include "shell/app.h"
#include "messages/runtime.h"
#include "ui/link_opener.h"
#include "ui/port_links.h"
#include "ui/rows.h"
#include "ui/widgets.h"

#include <boost/asio/ip/address.hpp>
#include <imgui.h>

#include <algorithm>
#include <optional>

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

}  // namespace

std::string url_host(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    std::string bracketed = "[";
    for (const char ch : host)
        if (ch == '%')
            bracketed += "%25";
        else
            bracketed += ch;
    return bracketed + "]";
}

// Where a published port is reached, or nothing when it cannot be from here.
// A port bound to every address is reached at the engine's host, which for an
// engine on this machine is 127.0.0.1: "localhost" may resolve to ::1, where
// any local user could listen. One bound to a single address is reached there.
std::optional<std::string> port_host(const std::string& engine_host, const Port& port) {
    // What link_host calls an engine on this machine.
    const bool local = engine_host == "localhost";
    const std::string engine = url_host(local ? "127.0.0.1" : engine_host);
    boost::system::error_code ec;
    const auto bound = boost::asio::ip::make_address(port.ip.value_or(""), ec);
    if (ec || bound.is_unspecified()) return engine;
    // The remote machine's own loopback.
    if (bound.is_loopback() && !local) return std::nullopt;
    return url_host(bound.to_string());
}

namespace {

// The links to the published TCP ports, each once (the daemon lists a port
// once per address family).
std::vector<std::string> port_links(const ContainerSummary& c, const std::string& engine_host) {
    std::vector<std::string> links;
    for (const Port& p : c.ports) {
        if (!p.public_port || *p.public_port <= 0 || p.type != "tcp") continue;
        const auto host = port_host(engine_host, p);
        if (!host) continue;
        std::string link = "http://" + *host + ":" + std::to_string(*p.public_port);
        if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
    }
    return links;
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
        if (ui::button("Logs")) open_logs(container_key(c), std::string(first_name(c)));
        ImGui::SameLine();
        ui::label(first_name(c));
        ImGui::SameLine();
        ui::label(c.image ? std::string_view(*c.image) : std::string_view());
        if (docker)
            for (const std::string& target : port_links(c, docker->link_host())) {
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
        if (ui::button("Logs")) open_logs(container_key(c), std::string(first_name(c)));
        ImGui::SameLine();
        ui::dimmed_label(first_name(c));
        ImGui::SameLine();
        ui::dimmed_label(c.image ? std::string_view(*c.image) : std::string_view());
        ImGui::SameLine();
        ui::dimmed_label(c.status ? std::string_view(*c.status) : std::string_view());
    });
}

}  // namespace vorlune
