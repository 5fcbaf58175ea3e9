// Listings against a registry that serves what no registry should: names
// outside the grammar, names by the tens of kilobytes, pages without end. A
// scripted registry on a loopback port, in the process.
#include "registry/listing.h"
#include "registry/reference.h"
#include "fake_daemon.h"
#include "registry_peers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace vorlune::registry {
namespace {

using test::isolated;
using test::run;
using Names = std::vector<std::string>;

std::string target_of(const std::string& request) {
    const auto start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// A registry on 127.0.0.1 that answers each GET with what `answer_for` gives
// for its target. The client tries TLS first on a loopback host: its hello
// is met with a close, as a server that speaks plain HTTP only would.
class ScriptedRegistry {
public:
    explicit ScriptedRegistry(std::function<std::string(const std::string& target)> answer_for)
        : daemon_([answer_for](vorlune::test::FakeConnection& c) {
              char first = 0;
              if (::recv(c.native_handle(), &first, 1, MSG_PEEK) == 1 && first == 0x16) {
                  c.close();
                  return;
              }
              while (auto request = c.read_request()) c.write(answer_for(target_of(*request)));
          }) {}

    std::string host() const { return daemon_.address(); }

private:
    vorlune::test::FakeDaemon daemon_;
};

std::string page_answer(const char* field, const Names& names, std::string link = {}) {
    boost::json::object body;
    body[field] = boost::json::array(names.begin(), names.end());
    if (!link.empty()) link = "Link: <" + link + ">; rel=\"next\"\r\n";
    return vorlune::test::answer(200, boost::json::serialize(body), link);
}

// ---- caps --------------------------------------------------------------------

constexpr int endless_pages = 200;
constexpr int valid_a_page = 340;

// The page's names that the grammar allows: 255 characters each, the longest
// a repository name may be.
Names valid_names(int page) {
    Names names;
    for (int i = 0; i < valid_a_page; ++i) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "p%03dn%03d/", page, i);
        names.push_back(prefix + std::string(max_name_length - 9, 'x'));
    }
    return names;
}

// 200 pages of about 400 KB, each holding valid names and, among them, names
// that the grammar refuses, five of them 64 KiB long.
std::string endless_catalogue(const std::string& target) {
    const auto at = target.find("&page=");
    const int page = at == std::string::npos ? 0 : std::stoi(target.substr(at + 6));
    const Names valid = valid_names(page);
    const Names refused = {"Upper/case", "a//b", "-a", "a\x1b[31m", std::string(max_name_length + 1, 'z')};
    Names names;
    for (int i = 0; i < valid_a_page; ++i) {
        if (i % 80 == 0) names.push_back(std::string(64 * 1024, 'y'));
        if (i % 70 == 1) names.push_back(refused[static_cast<std::size_t>(i / 70) % refused.size()]);
        names.push_back(valid[static_cast<std::size_t>(i)]);
    }
    std::string next;
    if (page + 1 < endless_pages) next = "/v2/_catalog?n=100&page=" + std::to_string(page + 1);
    return page_answer("repositories", names, next);
}

struct CapCase {
    const char* name;
    std::size_t max_entries;
    unsigned max_pages;
    std::size_t kept;  // the valid names before the cut, in order
};

void PrintTo(const CapCase& row, std::ostream* out) { *out << row.name; }

class RegistryListingCaps : public testing::TestWithParam<CapCase> {};

// Whichever cap ends it, the listing holds valid names only, at most
// `max_listing_bytes` of them, and says where it was cut.
TEST_P(RegistryListingCaps, AnEndlessCatalogueOfLongNamesStopsAtACap) {
    const CapCase& row = GetParam();
    ScriptedRegistry registry(endless_catalogue);
    Settings settings = isolated();
    settings.limits.max_entries = row.max_entries;
    settings.limits.max_pages = row.max_pages;
    const Listing listing = run(list_catalog(registry.host(), settings));

    const std::size_t bytes = std::accumulate(listing.names.begin(), listing.names.end(), std::size_t(0),
                                              [](std::size_t sum, const std::string& n) { return sum + n.size(); });
    EXPECT_LE(bytes, settings.limits.max_listing_bytes);
    EXPECT_LE(listing.names.size(), row.max_entries);
    EXPECT_TRUE(listing.truncated);
    ASSERT_EQ(listing.names.size(), row.kept);
    Names page;
    for (std::size_t i = 0; i < row.kept; ++i) {
        if (i % valid_a_page == 0) page = valid_names(static_cast<int>(i / valid_a_page));
        ASSERT_TRUE(listing.names[i] == page[i % valid_a_page])
            << "name " << i << " is not the valid one expected: " << listing.names[i].substr(0, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryListingCaps,
                         testing::Values(CapCase{"entries", 10000, 200, 10000},
                                         // 16 MiB hold 65,793 names of 255 bytes, on the 194th page.
                                         CapCase{"bytes", 1'000'000, 200, (std::size_t(16) << 20) / max_name_length},
                                         CapCase{"pages", 1'000'000, 3, 3 * valid_a_page}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryListingCaps, AListingThatEndsIsWhole) {
    ScriptedRegistry registry([](const std::string&) { return page_answer("repositories", {"a", "b/c"}); });
    const Listing listing = run(list_catalog(registry.host(), isolated()));
    EXPECT_EQ(listing.names, (Names{"a", "b/c"}));
    EXPECT_FALSE(listing.truncated);
}

// ---- the grammar -------------------------------------------------------------

struct NameCase {
    bool tag;  // a tag, else a repository of the catalogue
    std::string name;
    bool kept;
};

void PrintTo(const NameCase& row, std::ostream* out) {
    *out << (row.tag ? "tag " : "repository ") << testing::PrintToString(row.name);
}

class RegistryListedNames : public testing::TestWithParam<NameCase> {};

// Each name alone on the only page: kept when the grammar allows it.
TEST_P(RegistryListedNames, KeptOnlyWithinTheGrammar) {
    const NameCase& row = GetParam();
    ScriptedRegistry registry([&row](const std::string&) {
        return row.tag ? page_answer("tags", {row.name}) : page_answer("repositories", {row.name});
    });
    const Listing listing =
        run(row.tag ? list_tags(registry.host(), "app", isolated()) : list_catalog(registry.host(), isolated()));
    EXPECT_EQ(listing.names, row.kept ? Names{row.name} : Names{});
    EXPECT_FALSE(listing.truncated);
}

std::vector<NameCase> name_cases() {
    std::vector<NameCase> rows = {
        {false, "library/nginx", true},
        {false, "a", true},
        {false, "a.b_c__d-e---f/0/g9", true},
        {false, "p/" + std::string(max_name_length - 2, 'x'), true},
        {false, "p/" + std::string(max_name_length - 1, 'x'), false},
        {false, "", false},
        {false, "Library/nginx", false},
        {false, "a//b", false},
        {false, "/a", false},
        {false, "a/", false},
        {false, "-a", false},
        {false, "a-", false},
        {false, "a..b", false},
        {false, "a___b", false},
        {false, "a._b", false},
        {false, "a b", false},
        {false, "a\x1b[31m", false},
        {false, "localhost:5000/a", false},
        {false, "a@sha256", false},
        {true, "latest", true},
        {true, "_x", true},
        {true, "1.0-rc.1", true},
        {true, "A", true},
        {true, std::string(max_tag_length, 'v'), true},
        {true, std::string(max_tag_length + 1, 'v'), false},
        {true, "", false},
        {true, ".x", false},
        {true, "-x", false},
        {true, "a:b", false},
        {true, "a/b", false},
        {true, "a b", false},
        {true, "a\n", false},
        {true, "caf\xc3\xa9", false},
    };
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryListedNames, testing::ValuesIn(name_cases()));

}  // namespace
}  // namespace vorlune::registry
