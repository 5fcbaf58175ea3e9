#include "daemon/lists.h"
#include "shell/app.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

namespace vorlune {

void VorluneApp::navigation_panel() {
    if (ui::button("Store")) page = Page::Store;
    if (ui::button("Installed")) {
        page = Page::Installed;
        if (docker) spawn(get_image_list(*docker, sender));
    }
    if (ui::button("Instances")) {
        page = Page::Instances;
        if (docker) spawn(get_container_list(*docker, sender));
    }
    if (ui::button("Network")) page = Page::Network;
}

}  // namespace vorlune
