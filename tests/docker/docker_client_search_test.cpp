// Searches through the real dockerd of the `dockerd` fixture, which asks the
// index of the `search_index` fixture (tests/support/search_index.py) for
// every term "127.0.0.1:PORT/TEXT"; and, against a scripted daemon, the
// engine answers a real one does not give.
#include "docker/client.h"
#include "fake_daemon.h"
#include "docker_sync.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool one_clean_line(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

class SearchTest : public testing::Test {
protected:
    std::vector<ImageSearchResult> search(const DockerClient& client, const std::string& term,
                                          int limit = default_search_limit) {
        return test::run_here(context_, client.search_images(term, limit));
    }

    // The failure's text, or empty (and a test failure) when the search succeeded.
    std::string failure(const DockerClient& client, const std::string& term, int limit = default_search_limit) {
        try {
            const auto results = search(client, term, limit);
            ADD_FAILURE() << term << " gave " << results.size() << " results instead of failing";
        } catch (const DockerError& error) {
            return error.what();
        }
        return {};
    }

    asio::io_context context_;
    DockerClient client_{test::test_docker_address()};
    const std::string index_ = test::peer_env("VORLUNE_TEST_INDEX");
};

TEST_F(SearchTest, TheIndexsResultsComeDecodedInItsOrder) {
    EXPECT_EQ(search(client_, index_ + "/busybox"),
              (std::vector<ImageSearchResult>{
                  {"busybox", "Busybox base image.", 3284, true, false},
                  {"radial/busyboxplus",
                   "Full-chain, Internet enabled, busybox made from scratch. Comes in git and cURL flavors.", 45, false,
                   true},
                  {"vorlune/busybox-static", "", 0, false, false},
              }));
    // Peer text is kept as it came: drawing it is where it is escaped.
    const auto redis = search(client_, index_ + "/redis");
    ASSERT_EQ(redis.size(), 2u);
    EXPECT_EQ(redis[1].name,
              "vorlune/r\xc3\xa9"
              "dis");
    EXPECT_EQ(redis[1].description, "Peer text: \x1b[31mred\x1b[0m, a tab\there, a new\nline, and caf\xc3\xa9.");
    // No result is an answer too, not a failure.
    EXPECT_TRUE(search(client_, index_ + "/nothing").empty());
}

TEST_F(SearchTest, TheLimitAndTheWholeTermReachTheIndex) {
    for (int limit : {1, 3, 25, 100}) {
        const auto results = search(client_, index_ + "/many", limit);
        ASSERT_EQ(results.size(), std::size_t(limit)) << limit;
        EXPECT_EQ(results.front().name, "vorlune/many-0");
        EXPECT_EQ(results.back().name, "vorlune/many-" + std::to_string(limit - 1));
    }
    // The echo answer's description is the request the index got. "+" and
    // ";" sent as they are would reach it as a blank and a refusal.
    const auto echo = search(client_, index_ + "/echo c++ &x=1;#%?/\xc3\xa9");
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].description, "/v1/search?q=echo+c%2B%2B+%26x%3D1%3B%23%25%3F%2F%C3%A9&n=25");
    EXPECT_EQ(search(client_, index_ + "/echo", 7)[0].description, "/v1/search?q=echo&n=7");
}

TEST_F(SearchTest, AnIndexThatFailsGivesOneClearLine) {
    struct Case {
        std::string term;
        std::string why;  // a part of the engine's words
    };
    const Case cases[] = {
        {index_ + "/broken", "Unexpected status code 500"},
        {index_ + "/hangup", "EOF"},
        // Nothing listens on port 1: neither HTTPS nor plain HTTP connects.
        {"127.0.0.1:1/busybox", "connection refused"},
    };
    for (const Case& c : cases) {
        const std::string text = failure(client_, c.term);
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with("search for \"" + c.term + "\" failed: ")) << text;
        EXPECT_NE(text.find(c.why), std::string::npos);
        EXPECT_TRUE(one_clean_line(text));
    }
    // The term, the user's text, is escaped where it is named.
    const std::string text = failure(client_, index_ + "/hangup\x1b[2J\nx");
    EXPECT_TRUE(one_clean_line(text)) << text;
    EXPECT_NE(text.find("/hangup\\x1b[2J\\nx\" failed: "), std::string::npos) << text;
}

TEST_F(SearchTest, ASlowIndexEndsInTheClientsTimeOut) {
    const DockerClient impatient(test::test_docker_address(), DockerLimits{.request_timeout = 1s});
    const std::string text = failure(impatient, index_ + "/slow");
    EXPECT_NE(text.find("failed: no answer from the Docker daemon at"), std::string::npos) << text;
    EXPECT_NE(text.find("within 1000 ms"), std::string::npos) << text;
    // The connection that timed out is not used again.
    EXPECT_EQ(search(impatient, index_ + "/busybox").size(), 3u);
}

TEST_F(SearchTest, ALimitTheEngineRefusesIsNeverSent) {
    test::FakeDaemon fake(test::answer_all(test::answer(200, "[]")));
    const DockerClient client(fake.address());
    for (int limit : {0, -1, 101}) {
        const std::string text = failure(client, "busybox", limit);
        EXPECT_EQ(text, "a search asks for 1 to 100 results, not " + std::to_string(limit));
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(search(client, "busybox", 100).empty());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(fake.requests()[0].starts_with("GET /v1.40/images/search?term=busybox&limit=100 HTTP/1.1\r\n"))
        << fake.requests()[0];
}

TEST_F(SearchTest, TheEnginesWordsAreEscapedAndMalformedAnswersFail) {
    struct Case {
        std::string answer;
        std::string text;
    };
    const Case cases[] = {
        {test::answer(500, R"({"message":"line one\nline two\u001b[2J"})"),
         "search for \"x\" failed: line one\\nline two\\x1b[2J"},
        {test::answer(200, R"([{"name":5}])"),
         "search for \"x\" failed: image search result: \"name\" is not a string"},
        {test::answer(200, R"({"results":[]})"), "search for \"x\" failed: image search answer is not a JSON array"},
    };
    for (const Case& c : cases) {
        test::FakeDaemon fake(test::answer_all(c.answer));
        EXPECT_EQ(failure(DockerClient(fake.address()), "x"), c.text);
    }
    // A long term is named cut short.
    test::FakeDaemon fake(test::answer_all(test::answer(500, R"({"message":"no"})")));
    EXPECT_EQ(failure(DockerClient(fake.address()), std::string(200, 'a')),
              "search for \"" + std::string(80, 'a') + "\xe2\x80\xa6\" failed: no");
}

}  // namespace
}  // namespace vorlune
