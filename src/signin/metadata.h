// Fetching the OAuth 2.0 authorization server metadata (RFC 8414) of the
// sign-in service.
#pragma once

#include "messages/message.h"
#include "signin/https_get.h"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlune {

// A failed step of the fetch: `prefix` names the step, `detail` says why.
// what() is "<prefix>: <detail>".
class MetadataError : public std::runtime_error {
public:
    MetadataError(std::string prefix, std::string detail);
    const std::string& prefix() const { return prefix_; }
    const std::string& detail() const { return detail_; }

private:
    std::string prefix_;
    std::string detail_;
};

// Where the metadata of the service at a base URL lives.
struct MetadataLocation {
    std::string host;    // as it goes in the URL, brackets kept for IPv6
    std::string target;  // the well-known path, the request target
    std::string url;     // https://host/target
    std::string issuer;  // the issuer the document must name
};

// Pure: no network. Throws MetadataError ("failed to parse", "Missing host",
// "failed to build").
MetadataLocation metadata_location(std::string_view base_url);

// Reads a metadata document: one JSON object with issuer,
// authorization_endpoint and token_endpoint, each a string given once.
// Throws MetadataError "json failed".
Oauth2Metadata parse_metadata(std::string_view body);

// Whether `named`, the issuer a document names, is `expected`: scheme and
// host ignore case, an empty or default port equals none, the rest compares
// exactly (RFC 3986, sections 6.2.2.1 and 6.2.3).
bool same_issuer(std::string_view expected, std::string_view named);

// Fetches and checks the metadata over HTTPS on port 443. Throws
// MetadataError, whose prefix is one of the above or "req failed",
// "failed to bytes", "issuer mismatch".
boost::asio::awaitable<Oauth2Metadata> get_oauth_meta(std::string base_url, HttpsLimits limits = {});

// Sends one OauthMetadata message on success; on failure reports the error
// on standard error and sends nothing.
boost::asio::awaitable<void> download_plenvar_oauth_metadata(MessageSender sender, std::string base_url);

}  // namespace vorlune
