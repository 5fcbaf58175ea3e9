/*
 * Removes an image tag and then fetches the image list, moving docker only into the last call that
 * uses it.
 */
#include "images/remove.h"

#include "daemon/lists.h"
#include "messages/runtime.h"

namespace vorlune {

boost::asio::awaitable<void> remove_image_tag(DockerClient docker, MessageSender sender, std::string name) {
    co_await reported(docker.remove_image(std::move(name)), "failed to remove image");
    co_await get_image_list(std::move(docker), std::move(sender));
}

}  // namespace vorlune
