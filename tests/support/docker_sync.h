// run_sync.h, and the Docker client's streams read whole.
#pragma once

#include "docker/client.h"
#include "run_sync.h"

#include <vector>

namespace vorlune::test {

// Every record of a pull answer.
inline boost::asio::awaitable<std::vector<CreateImageInfo>> drain(PullStream stream) {
    std::vector<CreateImageInfo> records;
    while (auto record = co_await stream.next()) records.push_back(std::move(*record));
    co_return records;
}

}  // namespace vorlune::test
