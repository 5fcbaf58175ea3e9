/*
 * Carries out a GET to a registry, with the redirects, token requests and TLS set-up it takes,
 * under one deadline fixed when the request starts. Session's get() checks the address and calls
 * fetch(), which loops: exchange() sends one request and reads the whole answer, and its status
 * decides whether to follow a redirect, obtain a token and ask again, or return. exchange() reuses
 * the single idle connection when its key matches; else open() dials, through a proxy if one
 * applies, and does the handshake. The idle connection, the TLS contexts and the set of plain HTTP
 * hosts are shared by a session's requests without a lock.
 */
#include "registry/http.h"

#include "registry/headers.h"
#include "net/resolve.h"
#include "net/system_roots.h"
#include "registry/session.h"
#include "text/escape.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace vorlune::registry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so that the
// caller can try again or name the host in the message.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string port_of(const urls::url_view& url) {
    if (url.has_port()) return std::string(url.port());
    return url.scheme() == "http" ? "80" : "443";
}

// Whatever is not http counts as TLS, which relies on URLs being limited to http and https before
// they get here.
bool is_tls(const urls::url_view& url) { return url.scheme() != "http"; }

// The URL of `host` and `target` as get() takes them, or none when they are not those.
std::optional<urls::url> registry_url(const std::string& host, const std::string& target) {
    const std::string text = "https://" + host + target;
    auto parsed = urls::parse_uri(text);
    // The parsed authority must be exactly `host`: with "a/b" the slash would end the authority
    // after "a" and the rest would slide into the path, so the comparison fails.
    if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty() ||
        parsed->host_type() == urls::host_type::ipvfuture || parsed->encoded_host_and_port() != host ||
        (parsed->has_port() && parsed->port_number() == 0) || !target.starts_with('/') || parsed->has_fragment())
        return std::nullopt;
    return urls::url(*parsed);
}

// One open connection, plain (variant index 0) or TLS (index 1), with the key that tells which
// later requests may reuse it.
struct Connection {
    Connection(std::string key, beast::tcp_stream tcp)
        : key(std::move(key)), stream(std::in_place_index<0>, std::move(tcp)) {}
    // Members are initialised in the order of their declaration, so `*tls` is valid when the
    // stream is built from it, although `context` has been moved from by then.
    Connection(std::string key, std::shared_ptr<ssl::context> context, beast::tcp_stream tcp)
        : key(std::move(key)), tls(std::move(context)), stream(std::in_place_index<1>, std::move(tcp), *tls) {}

    // Deadlines are set on this lowest layer, for TLS connections as well.
    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
    }

    std::string key;                    // scheme, authority and proxy
    std::shared_ptr<ssl::context> tls;  // before the stream that uses it
    std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;
    // Belongs to the connection and not to one exchange, since a read may take in more bytes than
    // the parser uses.
    beast::flat_buffer buffer;
};

// One request as sent to one host.
struct Hop {
    std::string accept;
    // Empty sends no Authorization header. fetch() sets it anew before each exchange.
    std::string authorization;
    bool fall_back = false;  // a loopback host that may turn out to speak plain HTTP
    std::size_t body_cap = 0;
    std::string registry;  // whose CA files apply as well as the host's own
};

struct Reply {
    Answer answer;
    std::string location;
};

// Other 3xx statuses, such as 304, are not followed and go back to the caller as answers.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Every field of `name` in the answer, joined as one list.
template <class Fields>
std::string joined(const Fields& fields, http::field name) {
    std::string out;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
        if (!out.empty()) out += ", ";
        out += it->value();
    }
    return out;
}

std::shared_ptr<ssl::context> make_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    use_system_roots(*context);
    // An OpenSSL client does not insist on a valid certificate by default; without this line the
    // handshake would succeed with an unverified peer.
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// Shared by every connection that trusts the system's CAs alone: loading
// them takes tens of milliseconds of processor time.
std::shared_ptr<ssl::context> system_context() {
    // Built on first use; the language makes that initialisation thread-safe. Nothing may add CAs
    // to this context, as they would then count for every host, so tls_context() makes a separate
    // one when there are files to load.
    static const std::shared_ptr<ssl::context> context = make_context();
    return context;
}

// OpenSSL packs the library and the reason into one number, so the reason is taken out before it
// is compared.
bool is_verify_failure(const error_code& error) {
    return error.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

// Lower case because host names ignore case: "Registry.test:5000" and "registry.test:5000" must
// give the same key in the maps and the same owner of a token. A port that is written out stays,
// so "h:443" and "h" count as different.
std::string authority_of(const urls::url_view& url) {
    std::string out(url.encoded_host_and_port());
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Session::Impl {
    explicit Impl(Settings settings) : settings(std::move(settings)) {}

    Settings settings;
    // At most one connection, stored after an answer that allows keep-alive and moved out while a
    // request uses it.
    std::unique_ptr<Connection> idle;
    std::set<std::string> plain;  // loopback authorities that answered TLS in plain HTTP
    // Per host and registry whose CA files they trust.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<ssl::context>> contexts;

    // Only the authority is escaped here; `why` is added as it is, so callers escape the parts of
    // it that come from outside.
    [[noreturn]] void fail(const urls::url_view& url, const std::string& why) const {
        throw RegistryError(escape_control(authority_of(url)) + ": " + why);
    }

    // `body_cap` appears in the body limit's message only; dial() and open(), which read no answer
    // body, pass 0.
    std::string describe(const error_code& error, std::size_t body_cap) const {
        if (error == beast::error::timeout)
            return "no complete answer within " + readable_duration(settings.limits.deadline);
        if (error == http::error::body_limit) return "the answer is larger than " + std::to_string(body_cap) + " bytes";
        if (error == http::error::header_limit)
            return "the answer's header is larger than " + std::to_string(settings.limits.max_header) + " bytes";
        return error.message();
    }

    // Two requests share a connection only when scheme, authority and proxy all agree. After a
    // fall back to plain HTTP the scheme differs, so the key must be made from the changed URL.
    std::string key_of(const urls::url_view& url, const std::optional<Proxy>& proxy) const {
        return std::string(url.scheme()) + "://" + authority_of(url) + (proxy ? " via " + proxy->shown : "");
    }

    // The system's CAs and those of the `*.crt` files for the host and the registry.
    std::shared_ptr<ssl::context> tls_context(const urls::url_view& url, const std::string& registry) {
        // A reference into the map, so the assignments to `kept` below fill the cache. If a CA
        // file fails to load, the entry stays null and the next call reads the files again.
        auto& kept = contexts[{authority_of(url), registry}];
        if (kept) return kept;
        std::vector<std::filesystem::path> files;
        // A set, so that the folder is read once when the host is the registry itself.
        for (const auto& folder : std::set<std::string>{authority_of(url), registry}) {
            // As folder names these would lead to certs_dir itself or to its parent.
            if (folder == "." || folder == "..") continue;
            // A missing folder is the normal case: with an error code the iterator starts out
            // empty instead of throwing.
            std::error_code ignored;
            for (const auto& entry :
                 std::filesystem::directory_iterator(std::filesystem::path(settings.certs_dir) / folder, ignored))
                if (entry.path().extension() == ".crt" && entry.is_regular_file(ignored)) files.push_back(entry.path());
        }
        if (files.empty()) return kept = system_context();
        // Directory order is unspecified; sorting fixes the order of loading and with it which bad
        // file is reported.
        std::sort(files.begin(), files.end());
        auto context = make_context();
        for (const auto& file : files) {
            error_code error;
            context->load_verify_file(file.string(), error);
            if (error) fail(url, "cannot use the CA file " + escape_control(file.string()) + ": " + error.message());
        }
        return kept = context;
    }

    // A TCP connection to where `url` is reached: its host, or the proxy.
    asio::awaitable<beast::tcp_stream> dial(const urls::url_view& url, const std::optional<Proxy>& proxy,
                                            Clock::time_point deadline) {
        // host_address() gives an IPv6 address without brackets, the form for name resolution; the
        // CONNECT target below uses encoded_host(), which keeps them.
        const std::string host = proxy ? proxy->host : std::string(url.host_address());
        const std::string port = proxy ? proxy->port : port_of(url);
        const std::string shown = proxy ? "the proxy " + proxy->shown : "";
        // Rounded up, so that 0.4 ms left becomes 1 ms and not 0, and held at zero once the
        // deadline has passed.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
        // Name resolution first, within (nearly) the whole deadline.
        // Named: GCC 12 destroys a ?: temporary inside co_await twice.
        std::string dialled = host == "localhost" ? "127.0.0.1" : host;
        Resolved lookup = co_await resolve_host(std::move(dialled), port, left);
        // What was left of the request's time went to the lookup; the
        // request's own limit is what the user set.
        if (!lookup.reason.empty())
            fail(url, "name resolution of " + escape_control(host) + " took longer than the request's " +
                          readable_duration(settings.limits.deadline));
        if (lookup.error) fail(url, "cannot resolve " + escape_control(host) + ": " + lookup.error.message());

        beast::tcp_stream tcp(co_await asio::this_coro::executor);
        // A point in time and not a duration, so connecting and the proxy's tunnel together stay
        // within the request's deadline.
        tcp.expires_at(deadline);
        // Tries the resolved endpoints in turn until one accepts; the error is set only when none
        // did.
        auto [connect_error, endpoint] = co_await tcp.async_connect(lookup.endpoints, tuple_awaitable);
        if (connect_error)
            fail(url, "cannot connect" + (proxy ? " to " + shown : std::string()) + ": " + describe(connect_error, 0));
        if (!proxy) co_return tcp;

        // The proxy's tunnel: CONNECT host:port, whose 2xx answer has no body.
        const std::string target = std::string(url.encoded_host()) + ":" + port_of(url);
        http::request<http::empty_body> connect(http::verb::connect, target, 11);
        connect.set(http::field::host, target);
        if (!proxy->authorization.empty()) connect.set(http::field::proxy_authorization, proxy->authorization);
        auto [write_error, written] = co_await http::async_write(tcp, connect, tuple_awaitable);
        if (write_error) fail(url, shown + " failed: " + describe(write_error, 0));
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // Tells the parser that no body follows, whatever the header fields say. Otherwise it
        // could wait for bytes that the tunnel will never bring before the TLS handshake.
        parser.skip(true);
        parser.header_limit(static_cast<std::uint32_t>(settings.limits.max_header));
        auto [read_error, read] = co_await http::async_read(tcp, buffer, parser, tuple_awaitable);
        if (read_error) fail(url, shown + " failed: " + describe(read_error, 0));
        const unsigned status = parser.get().result_int();
        if (status / 100 != 2)
            fail(url, shown + " refused the tunnel: " + std::to_string(status) + " " +
                          escape_control(parser.get().reason()));
        // `buffer` ends with this function, so bytes left in it would be missing from the TLS
        // stream. A TLS server waits for the client's first message, so none are expected here.
        if (buffer.size() != 0) fail(url, shown + " sent bytes of its own into the tunnel");
        co_return tcp;
    }

    // A new connection to `url`'s host; a loopback host that is to fall back
    // and answers TLS in plain HTTP turns `url` to http.
    asio::awaitable<std::unique_ptr<Connection>> open(urls::url& url, const Hop& hop, Clock::time_point deadline) {
        // Known from an earlier attempt, which saves a handshake that would fail again.
        if (is_tls(url) && hop.fall_back && plain.contains(authority_of(url))) url.set_scheme("http");
        if (!is_tls(url)) {
            // Holds for every plain HTTP URL that reaches this point, wherever it came from. The
            // connection is then dialled directly, without asking for a proxy.
            if (!is_loopback(authority_of(url))) fail(url, "plain HTTP goes to this machine's registries only");
            beast::tcp_stream tcp = co_await dial(url, std::nullopt, deadline);
            co_return std::make_unique<Connection>(key_of(url, std::nullopt), std::move(tcp));
        }
        const auto proxy = proxy_for(settings.proxy, url.host_address(), port_of(url));
        beast::tcp_stream tcp = co_await dial(url, proxy, deadline);
        auto context = tls_context(url, hop.registry);
        auto connection = std::make_unique<Connection>(key_of(url, proxy), std::move(context), std::move(tcp));
        auto& stream = std::get<1>(connection->stream);
        SSL* handle = stream.native_handle();
        const std::string host(url.host_address());
        // The name for server name indication and the certificate's check; an address for the check only.
        if (url.host_type() == urls::host_type::name) {
            // SSL_set1_host ties the check to this name; verifying the chain alone would accept a
            // valid certificate issued to any other host.
            if (!SSL_set_tlsext_host_name(handle, host.c_str()) || !SSL_set1_host(handle, host.c_str()))
                fail(url, "cannot set up TLS for this name");
            // Refuses wildcards for part of a label, such as w*.host.test, while *.host.test still
            // matches.
            SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str())) {
            fail(url, "cannot set up TLS for this address");
        }
        // The handshake.
        auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
        if (!handshake_error) co_return connection;
        // Looked at before falling back: a refused certificate shows that the host does speak TLS,
        // so the request must end here and not go on in plain HTTP.
        if (const long verified = SSL_get_verify_result(handle);
            verified != X509_V_OK || is_verify_failure(handshake_error))
            fail(url,
                 std::string("its certificate is refused: ") +
                     (verified != X509_V_OK ? X509_verify_cert_error_string(verified) : "certificate verify failed"));
        // A timeout says nothing about what the host speaks, and it has used up the time a second
        // connection would need.
        if (!hop.fall_back || handshake_error == beast::error::timeout)
            fail(url, "the TLS handshake failed: " + describe(handshake_error, 0));
        // Any other handshake failure of such a host is taken to mean plain HTTP. `url` is the
        // caller's own, so its later steps see the new scheme.
        plain.insert(authority_of(url));
        url.set_scheme("http");
        // The handshake has already sent bytes on this connection, so plain HTTP needs a new one.
        connection.reset();
        beast::tcp_stream plain_tcp = co_await dial(url, std::nullopt, deadline);
        co_return std::make_unique<Connection>(key_of(url, std::nullopt), std::move(plain_tcp));
    }

    // One request and its whole answer, on the kept connection when it goes
    // to the same place, else on a new one. A kept connection that the peer
    // closed meanwhile is replaced once, when nothing of the answer came.
    asio::awaitable<Reply> exchange(urls::url& url, const Hop& hop, Clock::time_point deadline) {
        // There are at most two passes: each `continue` requires `reused`, and the second pass
        // does not look at `idle`.
        for (bool retried = false;; retried = true) {
            std::unique_ptr<Connection> connection;
            bool reused = false;
            if (idle && !retried) {
                // A copy, since `url` may turn to http here only if the idle connection is really
                // taken; otherwise open() makes that change.
                urls::url there = url;
                if (hop.fall_back && plain.contains(authority_of(url))) there.set_scheme("http");
                if (idle->key == key_of(there, proxy_if_tls(there))) {
                    connection = std::move(idle);
                    url = std::move(there);
                    reused = true;
                }
            }
            if (!connection) {
                // Only one connection is kept, so one that leads elsewhere is closed before the
                // new one is opened.
                idle.reset();
                connection = co_await open(url, hop, deadline);
            }
            // A reused connection still carries the deadline of the request before.
            connection->tcp().expires_at(deadline);

            http::request<http::empty_body> request(http::verb::get, target_of(url), 11);
            request.set(http::field::host, url.encoded_host_and_port());
            request.set(http::field::user_agent, "vorlune");
            if (!hop.accept.empty()) request.set(http::field::accept, hop.accept);
            if (!hop.authorization.empty()) request.set(http::field::authorization, hop.authorization);
            // The request.
            auto [write_error, written] = co_await std::visit(
                [&](auto& stream) { return http::async_write(stream, request, tuple_awaitable); }, connection->stream);
            // The peer may close an idle connection at any moment, which may show only on writing.
            // A GET can be sent again; a timeout cannot be made good, as the deadline is spent.
            if (write_error && reused && write_error != beast::error::timeout) continue;
            if (write_error) fail(url, "the request failed: " + describe(write_error, hop.body_cap));

            http::response_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(settings.limits.max_header));
            // Set before the head is read, because a Content-Length above the limit is already
            // reported at that point; hence body_limit among the head's errors below.
            parser.body_limit(hop.body_cap);
            // The answer's head.
            auto [head_error, head_size] = co_await std::visit(
                [&](auto& stream) {
                    return http::async_read_header(stream, connection->buffer, parser, tuple_awaitable);
                },
                connection->stream);
            // Once any byte of an answer has come, the failure belongs to that answer and is
            // reported rather than retried.
            if (head_error && reused && !parser.got_some() && head_error != beast::error::timeout &&
                head_error != http::error::body_limit)
                continue;
            if (head_error) fail(url, describe(head_error, hop.body_cap));
            // Its body.
            auto [body_error, body_size] = co_await std::visit(
                [&](auto& stream) { return http::async_read(stream, connection->buffer, parser, tuple_awaitable); },
                connection->stream);
            if (body_error) fail(url, describe(body_error, hop.body_cap));

            auto& message = parser.get();
            Reply reply;
            reply.answer.status = message.result_int();
            reply.answer.content_type = message[http::field::content_type];
            reply.answer.digest = message["Docker-Content-Digest"];
            reply.answer.link = joined(message, http::field::link);
            reply.answer.challenge = joined(message, http::field::www_authenticate);
            reply.location = message[http::field::location];
            const bool keep = parser.keep_alive();
            reply.answer.body = std::move(message.body());
            // Reached only after a complete answer, so a half-read connection never becomes idle.
            // Without keep-alive the connection is closed when it goes out of scope.
            if (keep) idle = std::move(connection);
            co_return reply;
        }
    }

    // Must pick the proxy just as open() does, or the key compared in exchange() would not be the
    // one the connection was stored with.
    std::optional<Proxy> proxy_if_tls(const urls::url_view& url) const {
        if (!is_tls(url)) return std::nullopt;
        return proxy_for(settings.proxy, url.host_address(), port_of(url));
    }

    static std::string target_of(const urls::url_view& url) {
        std::string target(url.encoded_target());
        // A URL may have no path at all, but a request line needs a target.
        return target.empty() ? "/" : target;
    }

    // Where a redirect's Location leads from `from`.
    urls::url follow(const urls::url_view& from, std::string_view location) const {
        auto reference = urls::parse_uri_reference(location);
        urls::url next;
        if (!reference || !urls::resolve(from, *reference, next))
            fail(from, "redirects to something that is no URL: " + escape_control(location));
        if (next.scheme() != "http" && next.scheme() != "https")
            fail(from, "redirects to a URL that is neither http nor https: " + escape_control(location));
        if (next.encoded_host().empty()) fail(from, "redirects to a URL without a host: " + escape_control(location));
        if (!is_tls(next) && !is_loopback(authority_of(next)))
            fail(from, "redirects to plain HTTP at " + escape_control(authority_of(next)) +
                           "; the Store speaks plain HTTP to this machine only");
        // The check before lets plain HTTP on this machine pass; this one still refuses it when
        // the redirect comes from HTTPS. Plain HTTP is thus reached only from plain HTTP.
        if (is_tls(from) && !is_tls(next))
            fail(from, "redirects from HTTPS to plain HTTP at " + escape_control(authority_of(next)) +
                           "; the Store does not leave HTTPS for plain HTTP");
        next.remove_fragment();
        return next;
    }

    // Asks the realm of `key` for an anonymous token and stores it under that key. `registry` is
    // the URL that sent the challenge; it serves the messages, the plain HTTP rule and the choice
    // of CA files.
    asio::awaitable<std::string> token_for(const TokenKey& key, const urls::url_view& registry,
                                           Clock::time_point deadline) {
        auto parsed = urls::parse_absolute_uri(key.realm);
        if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->encoded_host().empty())
            fail(registry, "its token realm is no http or https URL: " + escape_control(key.realm));
        urls::url realm(*parsed);
        realm.remove_fragment();
        // Plain HTTP passes only if the registry itself was reached that way and both hosts are on
        // this machine.
        if (!is_tls(realm) &&
            !(!is_tls(registry) && is_loopback(authority_of(registry)) && is_loopback(authority_of(realm))))
            fail(registry, "its token service is plain HTTP (" + escape_control(key.realm) +
                               "); the Store asks for tokens over HTTPS only");
        // Appended, so a query that the realm already has is kept.
        if (!key.service.empty()) realm.params().append({"service", key.service});
        // Each part between spaces becomes a parameter of its own: "a b" gives scope=a&scope=b.
        // Two spaces in a row give an empty part, which is left out.
        for (std::size_t from = 0; from < key.scope.size();) {
            const auto space = std::min(key.scope.find(' ', from), key.scope.size());
            if (space > from) realm.params().append({"scope", key.scope.substr(from, space - from)});
            from = space + 1;
        }
        // The token service's answer, over a connection of its own.
        Hop hop{"application/json", {}, false, settings.limits.max_token_answer, authority_of(registry)};
        // Tokens are switched off for this nested fetch, so a 401 from the token service comes
        // back as an answer instead of starting another token request. It runs on the outer
        // request's deadline.
        Session::Fetched fetched = co_await fetch(std::move(realm), hop, false, deadline);
        if (fetched.answer.status != 200)
            fail(fetched.url, "the token service refused an anonymous token: " + std::to_string(fetched.answer.status) +
                                  " " + std::string(http::obsolete_reason(http::int_to_status(fetched.answer.status))));
        Token token = read_token_answer(fetched.answer.body, authority_of(fetched.url));
        settings.tokens->put(key, token.value, Clock::now() + token.lifetime);
        co_return token.value;
    }

    // `url` with its redirects and, `with_tokens`, the token dance.
    asio::awaitable<Session::Fetched> fetch(urls::url url, Hop hop, bool with_tokens, Clock::time_point deadline) {
        struct Sent {
            TokenKey key;
            bool kept;  // taken from the cache rather than fetched for this request
        };
        std::optional<Sent> sent;
        std::string authorization, authorized_for;
        unsigned redirects = 0, tokens_sent = 0;
        for (;;) {
            hop.authorization.clear();
            // The token goes only to the authority whose challenge it answers: after a redirect to
            // another host the header is left out, and it returns if a redirect leads back.
            if (authority_of(url) == authorized_for) hop.authorization = authorization;
            Reply reply = co_await exchange(url, hop, deadline);
            // Only the first host may fall back to plain HTTP, never a redirect's target. If it
            // did, `url` already has the http scheme for the next round.
            hop.fall_back = false;
            if (is_redirect(reply.answer.status) && !reply.location.empty()) {
                // With a limit of 5, five redirects are followed and the sixth throws. The count
                // runs over the whole fetch and is not reset by a token.
                if (redirects++ == settings.limits.max_redirects)
                    fail(url, "redirects more than " + std::to_string(settings.limits.max_redirects) + " times");
                url = follow(url, reply.location);
                continue;
            }
            // Two tokens allow for a cached one that is no longer accepted and a fresh one after
            // it, or for a second challenge with another key. A 401 after that is returned to the
            // caller.
            if (with_tokens && reply.answer.status == 401 && tokens_sent < 2) {
                const auto challenges = parse_challenges(reply.answer.challenge);
                // A bearer challenge without a realm names no place to ask, so it is passed over.
                // When none is usable, the 401 itself is the result.
                const auto bearer = std::find_if(challenges.begin(), challenges.end(), [](const Challenge& c) {
                    return c.scheme == "bearer" && c.params.contains("realm");
                });
                if (bearer != challenges.end()) {
                    auto param = [&](const char* name) {
                        const auto found = bearer->params.find(name);
                        return found == bearer->params.end() ? std::string() : found->second;
                    };
                    TokenKey key{param("realm"), param("service"), param("scope")};
                    // A fresh token refused for the same scope: no other will do.
                    const bool refused = sent && !sent->kept && sent->key == key;
                    if (!refused) {
                        // Dropped so that later requests do not pick up the refused token again.
                        if (sent && sent->kept) settings.tokens->drop(sent->key);
                        std::optional<std::string> kept;
                        // When the refused token was for this same key, the cache is not asked and
                        // a new token is fetched.
                        if (!sent || sent->key != key) kept = settings.tokens->find(key);
                        std::string token;
                        if (kept)
                            token = std::move(*kept);
                        else
                            token = co_await token_for(key, url, deadline);
                        // Moving the string out leaves the optional engaged, so has_value() still
                        // tells where the token came from.
                        sent = Sent{key, kept.has_value()};
                        ++tokens_sent;
                        authorization = "Bearer " + token;
                        authorized_for = authority_of(url);
                        continue;
                    }
                }
            }
            co_return Session::Fetched{std::move(reply.answer), std::move(url)};
        }
    }
};

Session::Session(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here, where Impl is complete, as the unique_ptr must be able to delete it.
Session::~Session() = default;

const Settings& Session::settings() const { return impl_->settings; }

asio::awaitable<Session::Fetched> Session::get(std::string host, std::string target, std::string accept) {
    const auto deadline = Clock::now() + impl_->settings.limits.deadline;
    auto url = registry_url(host, target);
    if (!url) throw RegistryError("not a registry host and request: " + escape_control(host + target));
    // Only this overload allows the fall back: the caller gave a host without a scheme, and https
    // was assumed for it.
    Hop hop{std::move(accept), {}, is_loopback(host), impl_->settings.limits.max_body, authority_of(*url)};
    co_return co_await impl_->fetch(std::move(*url), std::move(hop), true, deadline);
}

asio::awaitable<Session::Fetched> Session::get(urls::url url, std::string registry, std::string accept) {
    const auto deadline = Clock::now() + impl_->settings.limits.deadline;
    if ((url.scheme() != "http" && url.scheme() != "https") || url.encoded_host().empty())
        throw RegistryError("not an http or https URL: " + escape_control(url.buffer()));
    // The URL's scheme is taken as given. `registry` comes from the caller because the URL may lie
    // on another host, for which the registry's CA files are to count too.
    Hop hop{std::move(accept), {}, false, impl_->settings.limits.max_body, std::move(registry)};
    co_return co_await impl_->fetch(std::move(url), std::move(hop), true, deadline);
}

asio::awaitable<Answer> get(std::string host, std::string target, std::string accept, Settings settings) {
    // Lives in the coroutine's frame until the answer is there; its idle connection and contexts
    // end with it.
    Session session(std::move(settings));
    auto fetched = co_await session.get(std::move(host), std::move(target), std::move(accept));
    co_return std::move(fetched.answer);
}

}  // namespace vorlune::registry
