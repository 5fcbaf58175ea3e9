// The lists kept current by the daemon's container and image events.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vorlune {

struct EventSettings {
    // Events this close after the first of a burst are answered by one fetch.
    std::chrono::milliseconds coalesce{100};
    // The pause before resuming a dropped subscription, doubling up to the
    // longest, and back to the first once a subscription has stood `steady`.
    std::chrono::milliseconds first_pause{500};
    std::chrono::milliseconds longest_pause{30'000};
    std::chrono::milliseconds steady{30'000};
    // While subscribed, a ping this often; one that fails or has no answer
    // within the deadline drops the subscription.
    std::chrono::milliseconds ping_every{30'000};
    std::chrono::milliseconds ping_deadline{10'000};
};

// Subscribes to the events that change a list and, after each burst, sends
// the list it changed: a ContainerList for container events, an ImageList
// for image events and commits. A dropped subscription (the daemon ended it,
// a failure, a failed ping) is resumed after the pause, and then both lists
// are fetched anew; a failure of any kind goes to the status line once per
// distinct text. Ends at the first event after the interface is gone. Waits
// on the socket and the ping timer while idle.
boost::asio::awaitable<void> follow_events(DockerClient docker, MessageSender sender, EventSettings settings = {});

}  // namespace vorlune
