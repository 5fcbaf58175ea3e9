/*
 * Builds the requests sent to the daemon, words their failures and decides when a failed one may
 * go out again. A request is kept without a version, and a versioned copy is made for each round
 * of sending. The Outcome that comes back goes first to the retry rule, then, if the failure
 * stands, to the text of the DockerError.
 */
#include "docker/exchange.h"

namespace vorlune::detail {

Request make_request(const DockerPool& pool, http::verb method, std::string path, std::string body) {
    Request request{method, std::move(path), 11};
    // HTTP/1.1 requires a Host; a socket, pipe or ssh address gets a fixed one.
    request.set(http::field::host,
                pool.endpoint.transport == DockerTransport::tcp || pool.endpoint.transport == DockerTransport::tls
                    ? pool.endpoint.authority()
                    : std::string("localhost"));
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "keep-alive");
    request.keep_alive(true);
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    request.prepare_payload();
    return request;
}

Request versioned(const Request& request, const std::string& version) {
    Request out = request;
    // "/info" at version "1.43" becomes "/v1.43/info"; `request` stays bare, so a second round can
    // put another version in front.
    out.target("/v" + version + std::string(request.target()));
    return out;
}

std::string describe(const DockerPool& pool, const Outcome& outcome) {
    std::string at = " the Docker daemon at " + pool.address;
    std::string what = outcome.reason.empty() ? outcome.error.message() : outcome.reason;
    if (outcome.error == beast::error::timeout && outcome.reason.empty())
        return "no answer from" + at + " within " + std::to_string(pool.limits.request_timeout.count()) + " ms";
    if (outcome.error == http::error::body_limit)
        return "the answer of" + at + " is longer than " + std::to_string(outcome.body_cap) + " bytes";
    // From here the flags are tested in the order the exchange sets them: the first stage not
    // reached names the failure.
    if (outcome.connect_failed) return "cannot connect to" + at + ": " + what;
    if (!outcome.written) return "cannot send the request to" + at + ": " + what;
    if (!outcome.answer_started) return "no answer from" + at + ": " + what;
    return "the answer of" + at + " broke off: " + what;
}

bool worth_retry(const Request& request, bool reused, const Outcome& outcome) {
    if (!reused || outcome.answer_started || outcome.error == beast::error::timeout) return false;
    // A GET may be repeated even if the daemon already handled it; a POST written in full may have
    // taken effect, so it is not.
    return request.method() == http::verb::get || !outcome.written;
}

void check_address(const DockerPool& pool) {
    if (!pool.endpoint.error.empty()) throw DockerError(pool.endpoint.error);
}

// These must match the extern declarations in the header: one missing here leaves its callers
// without a definition at link time.
template asio::awaitable<Outcome> send_and_read_head<StreamParser>(DockerPool&, Connection&, bool, const Request&,
                                                                   StreamParser&, std::chrono::milliseconds);
template asio::awaitable<beast::error_code> read_body_some<StreamParser>(Connection&, StreamParser&, BodyAhead*);
template asio::awaitable<beast::error_code> read_error_body<StreamParser>(Connection&, StreamParser&, std::string&,
                                                                          std::size_t);
template asio::awaitable<Answer> exchange<http::string_body>(std::shared_ptr<DockerPool>, const Request&, CallLimits);
template asio::awaitable<Answer> perform<http::string_body>(std::shared_ptr<DockerPool>, Request, CallLimits);

}  // namespace vorlune::detail
