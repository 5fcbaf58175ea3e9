/*
 * Tests the Store browser's decisions on a clock the tests move themselves, so nothing here sleeps
 * or reaches a network. A test feeds field text to poll, which returns the queries to start, and
 * then plays the answering side by handing results to take_search, take_names or take_card under
 * the id of the query they belong to. What would be shown is read back from search, names, card
 * and field. The browser keeps its state between polls, so the steps of a test build on each other
 * and their order matters.
 */
#include "ui/store_browser.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorlune {
namespace {

using namespace std::chrono_literals;
using Kind = StoreQuery::Kind;

ImageSearchResult hit(std::string name) {
    ImageSearchResult r;
    r.name = std::move(name);
    return r;
}

class StoreBrowserTest : public ::testing::Test {
protected:
    StoreBrowser browser;
    StoreBrowser::Clock::time_point now{std::chrono::hours(1)};

    // Leaves the clock alone, so a new text polled here has no pause behind it yet and only Enter
    // can start its queries.
    std::vector<StoreQuery> type(const std::string& text, bool enter = false) { return browser.poll(text, now, enter); }
    // Moves the clock before polling, so `wait` is the time passed since the previous poll.
    std::vector<StoreQuery> after(std::chrono::milliseconds wait, const std::string& text) {
        now += wait;
        return browser.poll(text, now, false);
    }
};

TEST_F(StoreBrowserTest, AsksOnlyOnceTypingPauses) {
    EXPECT_TRUE(type("rab").empty());
    EXPECT_TRUE(after(100ms, "rabb").empty());
    ASSERT_TRUE(browser.wait_seconds(now));
    // "rabb" came 100 ms after "rab" and the full 0.3 s still remain, so each change of text
    // starts the pause over.
    EXPECT_NEAR(*browser.wait_seconds(now), 0.3, 1e-6);
    // 299 ms and then 1 ms more land exactly on the 300 ms pause, which checks both sides of the
    // limit.
    EXPECT_TRUE(after(299ms, "rabb").empty());
    const auto started = after(1ms, "rabb");
    ASSERT_EQ(started.size(), 2u);  // the search, and the tags of the repository "rabb" names
    EXPECT_EQ(started[0].kind, Kind::search);
    EXPECT_EQ(started[0].search_text, "rabb");
    EXPECT_EQ(started[1].kind, Kind::tags);
    // Nothing more, and no frame asked for, until the text changes.
    EXPECT_FALSE(browser.wait_seconds(now));
    EXPECT_TRUE(after(10s, "rabb").empty());
}

TEST_F(StoreBrowserTest, EnterAsksAtOnce) {
    const auto started = type("busybox", true);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started[0].kind, Kind::search);
    EXPECT_FALSE(browser.wait_seconds(now));
}

TEST_F(StoreBrowserTest, EachFieldKindStartsItsQuery) {
    struct Case {
        std::string text;
        std::vector<Kind> kinds;
    };
    // A bare host with a slash lists its catalogue, a tag or digest leads to a card, a host and
    // path without a tag to the tags, and text with a space can only be a search. Empty and
    // refused texts start nothing even on Enter.
    const Case cases[] = {
        {"127.0.0.1:5000/", {Kind::catalogue}},
        {"busybox:1.36", {Kind::card}},
        {"library/busybox@sha256:" + std::string(64, 'a'), {Kind::card}},
        {"localhost:5000/team/app", {Kind::tags}},
        {"rabbit mq", {Kind::search}},
        {"", {}},
        {"Busybox:latest", {}},
    };
    for (const auto& c : cases) {
        // One browser per case, since a search in flight from an earlier case would hold back the
        // next one.
        StoreBrowser fresh;
        std::vector<Kind> kinds;
        for (const auto& q : fresh.poll(c.text, now, true)) kinds.push_back(q.kind);
        EXPECT_EQ(kinds, c.kinds) << c.text;
    }
    StoreBrowser refused;
    refused.poll("Busybox:latest", now, true);
    EXPECT_EQ(refused.field().kind, registry::StoreField::Kind::refused);
    EXPECT_FALSE(refused.field().refusal.empty());
}

TEST_F(StoreBrowserTest, OneSearchInFlightAndOnlyTheLatestShown) {
    const auto first = type("red", true);
    ASSERT_EQ(first[0].kind, Kind::search);
    // A newer text waits for the search in flight.
    const auto second = type("redis-x", true);
    for (const auto& q : second) EXPECT_NE(q.kind, Kind::search);
    ASSERT_TRUE(browser.search());
    EXPECT_TRUE(browser.search()->busy);
    EXPECT_EQ(browser.search()->text, "redis-x");
    // The older answer comes: kept, not shown; the waiting text goes next.
    browser.take_search(first[0].id, "red", now, {hit("redmine")}, "");
    EXPECT_TRUE(browser.search()->results.empty());
    EXPECT_TRUE(browser.remembered("red", now));
    // The same text without Enter or time passing: the answer to "red" alone freed the way for the
    // waiting search.
    const auto third = browser.poll("redis-x", now, false);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].kind, Kind::search);
    EXPECT_EQ(third[0].search_text, "redis-x");
    browser.take_search(third[0].id, "redis-x", now, {hit("redis")}, "");
    ASSERT_EQ(browser.search()->results.size(), 1u);
    EXPECT_EQ(browser.search()->results[0].name, "redis");
    EXPECT_FALSE(browser.search()->busy);
}

TEST_F(StoreBrowserTest, ARecentSearchIsAnsweredFromMemory) {
    auto q = type("nginx", true);
    browser.take_search(q[0].id, "nginx", now, {hit("nginx"), hit("nginx/unit")}, "");
    // Another text in between makes the return to "nginx" a real change of the field.
    auto other = type("ngin", true);
    browser.take_search(other[0].id, "ngin", now, {}, "");
    now += 1min;
    // Only the tags of the exact name go out; the results come from memory.
    const auto again = type("nginx", true);
    for (const auto& query : again) EXPECT_NE(query.kind, Kind::search);
    ASSERT_TRUE(browser.search());
    EXPECT_EQ(browser.search()->results.size(), 2u);
    EXPECT_FALSE(browser.search()->busy);
    // Past the memory's span it is asked again.
    now += StoreBrowser::memory;
    const auto late = type("nginx", true);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late[0].kind, Kind::search);
}

TEST_F(StoreBrowserTest, AFailedSearchIsShownAndNotKept) {
    auto q = type("nginx", true);
    browser.take_search(q[0].id, "nginx", now, {}, "Search failed: the index refused");
    EXPECT_EQ(browser.search()->failure, "Search failed: the index refused");
    EXPECT_FALSE(browser.remembered("nginx", now));
}

TEST_F(StoreBrowserTest, AnswersToAnOlderTextAreNotShown) {
    auto tags = type("localhost:5000/a", true);
    ASSERT_EQ(tags.size(), 1u);
    auto card = type("localhost:5000/a:v1", true);
    ASSERT_EQ(card.size(), 1u);
    // This id belongs to the tags query that the card query has since replaced, so its names must
    // not appear.
    browser.take_names(tags[0].id, {"v1", "v2"}, false, "");
    EXPECT_FALSE(browser.names());
    browser.take_card(card[0].id, std::nullopt, "No card: 404");
    ASSERT_TRUE(browser.card());
    EXPECT_EQ(browser.card()->failure, "No card: 404");
    // A tags query after it: the card's late answer no longer shows.
    auto again = type("localhost:5000/a", true);
    browser.take_card(card[0].id, std::nullopt, "late");
    EXPECT_FALSE(browser.card());
    browser.take_names(again[0].id, {"v1"}, true, "");
    ASSERT_TRUE(browser.names());
    EXPECT_EQ(browser.names()->names, std::vector<std::string>{"v1"});
    EXPECT_TRUE(browser.names()->truncated);
}

}  // namespace
}  // namespace vorlune
