#include "host/lists.h"

#include "shell/output.h"

namespace vorlune {

boost::asio::awaitable<void> get_image_list(DockerClient docker, MessageSender sender) {
    try {
        auto images = co_await docker.list_images();
        (void)sender.send(ImageList{std::move(images)});
    } catch (const std::exception& e) {
        // The page keeps the list it has; only the status line says why.
        write_status_line(std::string("failed to list images: ") + e.what());
    }
}

boost::asio::awaitable<void> get_container_list(DockerClient docker, MessageSender sender) {
    try {
        auto containers = co_await docker.list_containers();
        (void)sender.send(ContainerList{std::move(containers)});
    } catch (const std::exception& e) {
        write_status_line(std::string("failed to list containers: ") + e.what());
    }
}

}  // namespace vorlune
