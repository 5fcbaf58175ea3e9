/*
 * Chooses the central panel's content: a spinner and heading while there is no Docker client,
 * otherwise the selected page, followed by the log windows.
 */
#include "shell/app.h"
#include "ui/widgets.h"

#include <imgui.h>

namespace vorlune {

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
    log_windows();
}

}  // namespace vorlune
