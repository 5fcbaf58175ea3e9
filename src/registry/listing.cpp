/*
 * Walks a registry's paged lists. Each of the two public listings builds a first request and a
 * Kind, and one shared loop fetches a page, decodes it, keeps the names the grammar allows and
 * resolves the link to the next page. The pages of a listing go through one session. The loop ends
 * at a page without a link, at a limit, which marks the listing truncated, or with a
 * RegistryError, which drops the names gathered so far.
 */
#include "registry/listing.h"

#include "registry/reference.h"

#include "registry/headers.h"
#include "registry/session.h"
#include "registry/status.h"
#include "text/escape.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

namespace vorlune::registry {

namespace asio = boost::asio;
namespace json = boost::json;
namespace urls = boost::urls;

namespace {

// A null list counts as an empty page, while a missing one is an error. One entry that is no
// string refuses the whole page instead of being skipped.
std::vector<std::string> read_page(std::string_view body, std::string_view host, const char* field, const char* what) {
    const std::string from = escape_control(host) + " answered " + what;
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    if (error) throw RegistryError(from + " that is not JSON (" + error.message() + ")");
    if (!value.is_object()) throw RegistryError(from + " that is no JSON object");
    const auto* list = value.get_object().if_contains(field);
    if (!list) throw RegistryError(from + " without \"" + field + "\"");
    std::vector<std::string> names;
    if (list->is_null()) return names;
    if (!list->is_array()) throw RegistryError(from + " whose \"" + field + "\" is no list");
    names.reserve(list->get_array().size());
    for (const auto& name : list->get_array()) {
        if (!name.is_string()) throw RegistryError(from + " with an entry that is no string");
        names.emplace_back(name.get_string());
    }
    return names;
}

// What differs between a catalogue and a list of tags. `refusal` words any status but 200; it is a
// std::function because the lambdas given for it capture values.
struct Kind {
    const char* field;
    const char* page;                        // for messages: "a catalogue page"
    bool (*allowed)(std::string_view name);  // the grammar of the names listed
    std::function<std::string(const Answer&)> refusal;
};

asio::awaitable<Listing> list_pages(std::string host, std::string target, Settings settings, Kind kind) {
    Session session(std::move(settings));
    // `settings` has been moved into the session, so the limits are read back from there and stay
    // valid as long as `session` does.
    const Limits& limits = session.settings().limits;
    std::string registry = host;
    // This lower-case copy is what the next link's authority is compared with; the first request
    // and the messages use the host as given.
    std::transform(registry.begin(), registry.end(), registry.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string shown = escape_control(host);

    Listing listing;
    // The bytes of the names kept: what a listing holds once its pages are gone.
    std::size_t bytes = 0;
    Session::Fetched page = co_await session.get(host, std::move(target), "application/json");
    for (;;) {
        if (page.answer.status != 200) throw RegistryError(kind.refusal(page.answer));
        auto names = read_page(page.answer.body, authority_of(page.url), kind.field, kind.page);
        ++listing.pages;
        for (auto& name : names) {
            if (!kind.allowed(name)) continue;
            // `bytes` never passes the limit, so the unsigned subtraction cannot wrap: with a
            // limit of 10 and 7 bytes kept, a name of 3 bytes fits and one of 4 ends the listing.
            // Names outside the grammar count towards neither limit.
            if (listing.names.size() == limits.max_entries || name.size() > limits.max_listing_bytes - bytes) {
                listing.truncated = true;
                co_return listing;
            }
            bytes += name.size();
            listing.names.push_back(std::move(name));
        }
        // A short page is no end: only a page without a next link is.
        const auto link = next_link(page.answer.link);
        if (!link) co_return listing;
        // The limits are looked at only once a next link is known: a last page that brings the
        // listing to exactly `max_entries` names leaves it complete, not truncated.
        if (listing.pages >= limits.max_pages || listing.names.size() >= limits.max_entries ||
            bytes >= limits.max_listing_bytes) {
            listing.truncated = true;
            co_return listing;
        }
        // The link may be relative, so it is resolved against the URL of the page that carried it:
        // "/v2/_catalog?last=b" keeps that page's scheme and host.
        auto reference = urls::parse_uri_reference(*link);
        urls::url next;
        if (!reference || !urls::resolve(page.url, *reference, next))
            throw RegistryError(shown + " links to a next page that is no URL: " + escape_control(*link));
        // A fragment would make a link back to the same page look like a different URL in the
        // comparison below.
        next.remove_fragment();
        if (authority_of(next) != registry)
            throw RegistryError(shown + " links to a next page on another host: " + escape_control(authority_of(next)));
        // Stops a page that links to itself at once; a longer circle of pages ends at `max_pages`.
        if (next.buffer() == page.url.buffer())
            throw RegistryError(shown + " links to the same page as its next one: " + escape_control(*link));
        page = co_await session.get(std::move(next), registry, "application/json");
    }
}

}  // namespace

std::vector<std::string> read_catalog_page(std::string_view body, std::string_view host) {
    return read_page(body, host, "repositories", "a catalogue page");
}

std::vector<std::string> read_tags_page(std::string_view body, std::string_view host) {
    return read_page(body, host, "tags", "a page of tags");
}

asio::awaitable<Listing> list_catalog(std::string host, Settings settings) {
    // Has to be built before `settings` is moved away in the call below.
    const std::string target = "/v2/_catalog?n=" + std::to_string(settings.limits.page_size);
    // The lambda holds its own copy of `host`, since the parameter is moved into list_pages.
    Kind kind{"repositories", "a catalogue page", is_repository_path, [host](const Answer& answer) {
                  const std::string shown = escape_control(host);
                  if (answer.status == 404) return shown + " offers no catalogue of its repositories";
                  if (anonymous_refused(answer))
                      return shown + " offers no catalogue of its repositories to anonymous users";
                  return describe_status(answer, host, "its catalogue");
              }};
    co_return co_await list_pages(std::move(host), target, std::move(settings), std::move(kind));
}

asio::awaitable<Listing> list_tags(std::string host, std::string repository, Settings settings) {
    // Checked before the name becomes part of the request path. A coroutine's body runs only once
    // awaited, so the error comes out of the co_await and not out of the call.
    if (!is_repository_path(repository)) throw RegistryError("not a repository name: " + escape_control(repository));
    const std::string target = "/v2/" + repository + "/tags/list?n=" + std::to_string(settings.limits.page_size);
    Kind kind{"tags", "a page of tags", is_tag, [host, repository](const Answer& answer) {
                  const std::string shown = escape_control(host);
                  if (answer.status == 404) return shown + " has no repository " + repository;
                  if (anonymous_refused(answer))
                      return shown + " shows the tags of " + repository +
                             " to no anonymous user: it does not exist there, or wants a login (the Store uses none)";
                  return describe_status(answer, host, "the tags of " + repository);
              }};
    co_return co_await list_pages(std::move(host), target, std::move(settings), std::move(kind));
}

}  // namespace vorlune::registry
