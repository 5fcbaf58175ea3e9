// Running the registry client against the test peers.
#pragma once

#include "registry/http.h"
#include "registry/listing.h"
#include "run_sync.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlune::registry::test {

using vorlune::test::peer_env;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    return vorlune::test::run_here(context, std::move(task));
}

// The one line a task failed with; a test failure when it did not.
template <class T>
std::string failure(boost::asio::awaitable<T> task) {
    try {
        run(std::move(task));
    } catch (const RegistryError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// Nothing from this machine's settings: no proxy, no CA folder, a token cache of its own.
inline Settings isolated(std::string certs_dir = "/nonexistent") {
    Settings settings;
    settings.certs_dir = std::move(certs_dir);
    settings.proxy = {};
    settings.tokens = std::make_shared<TokenCache>();
    return settings;
}

// How many tokens the test token service at `service` has given for `scope`.
inline std::int64_t tokens_given(const std::string& service, const std::string& scope) {
    const Answer answer = run(get(service, "/issued?scope=" + scope, "", isolated()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return boost::json::parse(answer.body).at("count").as_int64();
}

inline std::vector<std::string> seeded(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "seed/r%03d", i);
        names.push_back(name);
    }
    return names;
}

}  // namespace vorlune::registry::test
