// GETs to registries that share a kept-alive connection and what was learnt
// of the hosts on the way (which loopback ones speak plain HTTP): the pages of
// one listing. get() in http.h is one request of a session of its own.
#pragma once

#include "registry/answer.h"
#include "registry/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <string>

namespace vorlune::registry {

class Session {
public:
    explicit Session(Settings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    struct Fetched {
        Answer answer;
        boost::urls::url url;  // where the answer came from, after redirects: a Link's base
    };

    // As get() in http.h does, each within `limits.deadline` of its own.
    boost::asio::awaitable<Fetched> get(std::string host, std::string target, std::string accept);
    // An absolute http or https URL (a page's Link resolved): spoken to in its
    // own scheme; `registry` is the host whose CA files it may use too.
    boost::asio::awaitable<Fetched> get(boost::urls::url url, std::string registry, std::string accept);

    const Settings& settings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The host[:port] of a URL as written, in lower case: the key of its
// connections, tokens' Authorization and CA files.
std::string authority_of(const boost::urls::url_view& url);

}  // namespace vorlune::registry
