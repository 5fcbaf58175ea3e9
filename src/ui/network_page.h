// The Network page: the sign-in service's base URL and, once its metadata
// has come, the link to its sign-in page.
#pragma once

#include "messages/message.h"
#include "ui/page.h"

#include <optional>
#include <string>

namespace vorlune {

struct NetworkPage {
    // Starts at the base URL the program was built with.
    NetworkPage();

    std::string signin_url;
    std::optional<Oauth2Metadata> oauth_metadata;
    // The state value of the authorization link, drawn anew with each metadata.
    std::string signin_state;

    void apply(OauthMetadata metadata);
    void draw(const PageContext& context);
};

}  // namespace vorlune
