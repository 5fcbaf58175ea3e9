/*
 * Turns button clicks into a change of the caller's page. The two list pages also spawn a fetch
 * that answers through the context's sender; without a client the page still changes, but nothing
 * is fetched.
 */
#include "ui/navigation_panel.h"

#include "daemon/lists.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

namespace vorlune {

void NavigationPanel::draw(const PageContext& context, Page& page) {
    const std::optional<DockerClient>& docker = context.docker;
    if (ui::button("Store")) page = Page::Store;
    if (ui::button("Installed")) {
        page = Page::Installed;
        if (docker) spawn(get_image_list(*docker, context.sender));
    }
    if (ui::button("Instances")) {
        page = Page::Instances;
        if (docker) spawn(get_container_list(*docker, context.sender));
    }
    if (ui::button("Network")) page = Page::Network;
}

}  // namespace vorlune
