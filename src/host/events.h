// The lists kept current by the daemon's container and image events.
#pragma once

#include "docker/client.h"
#include "tasks/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vorlune {

struct EventSettings {
    // Events this close after the first of a burst are answered by one fetch.
    std::chrono::milliseconds coalesce{100};
    // The pause before resuming a dropped subscription, doubling up to the
    // longest, and back to the first once a subscription stands again.
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds longest_pause{30'000};
};

// Subscribes to the events and, after each burst, sends the list it changed:
// a ContainerList for container events, an ImageList for image events. A
// dropped subscription is resumed, and then both lists are fetched anew; a
// failure goes to the status line once per distinct text. Ends at the first
// event after the interface is gone. Waits on the socket while idle.
boost::asio::awaitable<void> follow_events(DockerClient docker, MessageSender sender, EventSettings settings = {});

}  // namespace vorlune
