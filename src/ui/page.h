// The pages of the central panel, one at a time, and what each page, form
// and view draws with.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <optional>

namespace vorlune {

enum class Page { Store, Installed, Instances, Network };

// The app's shared handles, lent for one frame: the client (absent until the
// bootstrap connects) and the channel the started tasks answer through.
struct PageContext {
    const std::optional<DockerClient>& docker;
    const MessageSender& sender;
};

}  // namespace vorlune
