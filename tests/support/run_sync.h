// Runs a coroutine to completion from a test's thread; a command's output, the
// test peers' addresses and images. Needs no layer of the program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace vorlune::test {

// What a shell command writes on standard output; its status in `status`.
inline std::string output_of(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int result = ::pclose(pipe);
    if (status) *status = result;
    return out;
}

template <class T>
T run_sync(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(context), std::move(task), boost::asio::use_future).get();
}

// Runs `context` on the calling thread until the task is done.
template <class T>
T run_here(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.restart();
    context.run();
    return result.get();
}

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// A peer's address, which the test's fixtures give it (with_peers.sh). Without
// it the test ends here rather than reach some other run's peer.
inline std::string peer_env(const char* name) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
    std::fprintf(stderr, "%s is not set: run the test through ctest, whose fixtures give it\n", name);
    std::abort();
}

// The test peers' "host:port".
inline std::string test_docker_address() { return peer_env("VORLUNE_TEST_DOCKER"); }
inline std::string test_registry_address() { return peer_env("VORLUNE_TEST_REGISTRY"); }

// Removes the image that the reference names (a tag, a digest or an id).
inline void remove_image(const std::string& reference) {
    const std::string command =
        "docker -H tcp://" + test_docker_address() + " rmi -f '" + reference + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
}

// Removes every image of a repository, also those that only a digest still
// names, so that a pull from it has to download its layers again.
inline void remove_repository(const std::string& repository) {
    const std::string docker = "docker -H tcp://" + test_docker_address();
    const std::string command = docker + " images -q --no-trunc '" + repository + "' | sort -u | xargs -r " + docker +
                                " rmi -f >/dev/null 2>&1";
    (void)std::system(command.c_str());
}

}  // namespace vorlune::test
