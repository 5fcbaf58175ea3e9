// Runs a task to completion from a test's thread: docker_sync.h, and the
// messages a task sent.
#pragma once

#include "docker_sync.h"
#include "messages/message.h"

#include <variant>
#include <vector>

namespace vorlune::test {

// Every message waiting in the channel, in the order sent.
inline std::vector<Message> received(MessageReceiver& rx) {
    std::vector<Message> messages;
    for (auto next = rx.try_recv(); std::holds_alternative<Message>(next); next = rx.try_recv())
        messages.push_back(std::move(std::get<Message>(next)));
    return messages;
}

}  // namespace vorlune::test
