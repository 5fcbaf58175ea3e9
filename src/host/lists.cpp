#include "host/lists.h"

#include "shell/output.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorlune {
namespace {

// The answer's body and its decoding are freed by now, but glibc keeps the
// pages in the worker thread's arena: for 10,000 images, tens of megabytes
// that would stay resident until the next list.
void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

boost::asio::awaitable<bool> refresh_image_list(DockerClient docker, MessageSender sender) {
    bool delivered = true;
    try {
        auto images = co_await docker.list_images();
        delivered = !sender.send(ImageList{std::move(images)});
    } catch (const std::exception& e) {
        // The page keeps the list it has; only the status line says why.
        write_status_line(std::string("failed to list images: ") + e.what());
    }
    give_back_freed_memory();
    co_return delivered;
}

boost::asio::awaitable<bool> refresh_container_list(DockerClient docker, MessageSender sender) {
    try {
        auto containers = co_await docker.list_containers();
        co_return !sender.send(ContainerList{std::move(containers)});
    } catch (const std::exception& e) {
        write_status_line(std::string("failed to list containers: ") + e.what());
    }
    co_return true;
}

boost::asio::awaitable<void> get_image_list(DockerClient docker, MessageSender sender) {
    co_await refresh_image_list(std::move(docker), std::move(sender));
}

boost::asio::awaitable<void> get_container_list(DockerClient docker, MessageSender sender) {
    co_await refresh_container_list(std::move(docker), std::move(sender));
}

}  // namespace vorlune
