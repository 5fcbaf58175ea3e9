// A registry's repositories and a repository's tags, page by page, following
// each page's Link to the next until a page has none.
#pragma once

#include "registry/http.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vorlune::registry {

struct Listing {
    // In the registry's order; a name outside the grammar of repository
    // names, or of tags, is left out.
    std::vector<std::string> names;
    // Names or a next page were left unread: `limits.max_entries` names,
    // `limits.max_listing_bytes` bytes of names or `limits.max_pages` pages
    // were reached first.
    bool truncated = false;
    unsigned pages = 0;
};

// GET /v2/_catalog?n=PAGE_SIZE of `host` (as get() takes it), then each next
// page. Throws RegistryError: the request's failures as get() throws them, a
// registry that offers no catalogue (404) or none to anonymous users (401,
// 403), a page that is not a catalogue page, a next page on another host.
boost::asio::awaitable<Listing> list_catalog(std::string host, Settings settings = {});

// GET /v2/REPOSITORY/tags/list?n=PAGE_SIZE, then each next page. Throws as
// list_catalog does; also for a repository name outside the reference
// grammar, refused before any request.
boost::asio::awaitable<Listing> list_tags(std::string host, std::string repository, Settings settings = {});

// The names of one page: {"repositories": [...]} or {"name": ..., "tags":
// [...]} (null for none). Throws RegistryError naming `host`.
std::vector<std::string> read_catalog_page(std::string_view body, std::string_view host);
std::vector<std::string> read_tags_page(std::string_view body, std::string_view host);

}  // namespace vorlune::registry
