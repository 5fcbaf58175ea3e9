/*
 * Fetches sign-in metadata for the base URL in the field and, once it has been stored, offers a
 * link built from its authorization endpoint.
 */
#include "ui/network_page.h"

#include "messages/runtime.h"
#include "signin/metadata.h"
#include "signin/state.h"
#include "ui/link_opener.h"
#include "ui/widgets.h"

namespace vorlune {

NetworkPage::NetworkPage() : signin_url(VORLUNE_SIGNIN_BASE_URL) {}

void NetworkPage::apply(OauthMetadata metadata) {
    oauth_metadata = std::move(metadata.metadata);
    // Made here and not in draw, so the link keeps one state value from frame to frame.
    signin_state = make_signin_state();
}

void NetworkPage::draw(const PageContext& context) {
    ui::heading("Network");
    ui::text_field("##signin_url", signin_url);
    if (ui::button("Submit")) spawn(download_plenvar_oauth_metadata(context.sender, signin_url));
    if (oauth_metadata) {
        const std::string target = signin_link(oauth_metadata->authorization_endpoint, signin_state);
        if (ui::link(VORLUNE_SIGNIN_PROVIDER_NAME, target)) open_link(target);
    }
}

}  // namespace vorlune
