/*
 * Creates a container under a random UUID as its name and starts it by the id from the create
 * response. Both calls share one try block, so a failed create skips the start and is reported
 * like a failed start.
 */
#include "images/run.h"

#include "messages/runtime.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vorlune {

std::string random_uuid_v4() {
    // Draws from the operating system's random source on every call.
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

boost::asio::awaitable<void> run_container(DockerClient docker, std::string image) {
    const std::string name = random_uuid_v4();
    try {
        const ContainerCreateResponse created = co_await docker.create_container(name, image);
        co_await docker.start_container(created.id);
    } catch (const std::exception& e) {
        report_unexpected(e.what());
    }
}

}  // namespace vorlune
