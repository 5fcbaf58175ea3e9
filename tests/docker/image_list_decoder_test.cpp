// The incremental image list decoder against decode_image_list: the fuzz
// seeds split at every offset, and a large list in random pieces.
#include "docker/image_list_decoder.h"
#include "docker/image_list_body.h"
#include "image_list_outcome.h"

#include <boost/beast/http/parser.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vorlune {
namespace {

namespace json = boost::json;

// Binary mode keeps the bytes as they lie on disk, so that the splits cover exactly those.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ImageListDecoder, AgreesOnEveryCorpusBodyAtEverySplit) {
    int bodies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VORLUNE_IMAGE_LIST_CORPUS)) {
        const std::string body = read_file(entry.path());
        EXPECT_TRUE(test::decoders_agree_at_every_split(body)) << entry.path();
        // Cuts lie strictly inside the body: three bytes give {1, 2}. An empty body has none, and
        // without the check for it size() - 1 would wrap round to the largest size_t.
        std::vector<std::size_t> every_byte(body.empty() ? 0 : body.size() - 1);
        for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i + 1;
        EXPECT_TRUE(test::decoders_agree(body, every_byte)) << entry.path() << " byte by byte";
        ++bodies;
    }
    // The loop over an empty corpus directory would pass without comparing anything.
    EXPECT_GE(bodies, 3);
}

// 10,000 records of every accepted shape, some with escapes and long strings.
std::string large_list() {
    json::array list;
    for (int i = 0; i < 10000; ++i) {
        json::object record;
        record["Id"] = "sha256:" + std::to_string(i * 7919) + std::string(i % 97, 'f');
        // The quote and the backslash have to be escaped in the JSON text, so a piece can end
        // between a backslash and the character it escapes.
        record["ParentId"] = i % 5 ? "" : "sha256:p\"arent\\" + std::to_string(i);
        json::array tags;
        // i % 4 picks the tags: 0 gives an empty array, 1 just the placeholder pair, 2 one name
        // and 3 two names, as the loop's bound i % 4 - 1 is then -1, 0, 1 and 2.
        if (i % 4 == 1) tags.emplace_back("<none>:<none>");
        for (int t = 0; t < i % 4 - 1; ++t)
            tags.emplace_back("registry:5000/team/s\u00e9rvice-" + std::to_string(i) + ":v" + std::to_string(t));
        record["RepoTags"] = i % 11 ? json::value(tags) : json::value(nullptr);
        record["RepoDigests"] = json::array{"img@sha256:" + std::to_string(i)};
        record["Created"] = 1700000000 + i;
        // Widened before the shift: from i = 2048 on the result no longer fits a 32-bit int, and
        // the last record's size is 10,484,711,424.
        record["Size"] = std::int64_t(i) << 20;
        record["SharedSize"] = -1;
        if (i % 3) record["VirtualSize"] = (std::int64_t(i) << 20) + 1;
        json::object labels;
        for (int l = 0; l < i % 5; ++l) labels["org.label-" + std::to_string(l)] = std::string(l * 300, 'x');
        record["Labels"] = i % 7 ? json::value(labels) : json::value(nullptr);
        record["Containers"] = i % 3 - 1;
        if (i % 13 == 0) record["Descriptor"] = json::parse(R"({"mediaType":"x","size":[1.5,true,{"a":null}]})");
        list.push_back(std::move(record));
    }
    return json::serialize(list);
}

TEST(ImageListDecoder, AgreesOnALargeListInRandomPieces) {
    const std::string body = large_list();
    // Two decoders that both fail with one message would also agree, so the list must first be
    // seen to decode in full.
    ASSERT_EQ(std::get<0>(test::decoded_whole(body)).size(), 10000u);
    std::mt19937 random(16);
    for (std::size_t largest : {16u, 4096u, 65536u, 1u << 20}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += std::uniform_int_distribution<std::size_t>(1, largest)(random);
            if (at >= body.size()) break;
            cuts.push_back(at);
        }
        EXPECT_TRUE(test::decoders_agree(body, cuts)) << "pieces of up to " << largest << " bytes";
    }
    // A fault near the end fails both alike, also after 9,999 good records.
    std::string broken = body;
    // rfind takes the last record's key, whose 12 characters count both quotes. The text stays
    // well-formed JSON; only a key that the record must have is gone.
    broken.replace(broken.rfind("\"Containers\""), 12, "\"Container\"");
    EXPECT_TRUE(test::decoders_agree(broken, {broken.size() / 2}));
    EXPECT_EQ(test::decoded_whole(broken), test::ListOutcome("image record: \"Containers\" is missing"));
}

// Raw answers read through response_parser<ImageListBody> in pieces of a
// few sizes: the records or failure of decode_image_list on the body, or the
// body's text for a failure status.
struct Answer {
    std::string name;
    // Status line and headers, each ended by CRLF but without the blank line: wire_form adds the
    // framing header and then that.
    std::string head;
    std::string body;
    bool chunked = false;
};

void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.name; }

std::string wire_form(const Answer& answer) {
    if (!answer.chunked)
        return answer.head + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    std::string out = answer.head + "Transfer-Encoding: chunked\r\n\r\n";
    // Chunks of 1, 4, 13, 40 bytes and so on, the last one cut to what is left. The offset moves
    // by the old n before n grows; in the other order bytes would be skipped.
    for (std::size_t at = 0, n = 1; at < answer.body.size(); at += n, n = n * 3 + 1) {
        const std::string chunk = answer.body.substr(at, n);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class ImageListBodyReading : public testing::TestWithParam<Answer> {};

TEST_P(ImageListBodyReading, DecodesAsTheWholeBodyWould) {
    namespace http = boost::beast::http;
    const std::string bytes = wire_form(GetParam());
    for (std::size_t piece : {1u, 7u, 4096u}) {
        http::response_parser<ImageListBody> parser;
        std::string pending;
        for (std::size_t at = 0; at < bytes.size() && !parser.is_done(); at += piece) {
            pending.append(bytes, at, piece);
            for (;;) {
                boost::beast::error_code ec;
                // put may stop before the end of its input, such as after the header, so it is
                // called again on what it left; bytes it cannot use yet stay in pending for the
                // next piece.
                const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
                pending.erase(0, used);
                // need_more is no failure: the rest has to wait for the next piece.
                if (ec == http::error::need_more || used == 0 || parser.is_done()) break;
                ASSERT_FALSE(ec) << ec.message();
            }
        }
        // This holds for undecodable bodies too: the parser has to read the answer to its end
        // without an error, and the failure comes only from records().
        ASSERT_TRUE(parser.is_done()) << "pieces of " << piece;
        auto& body = parser.get().body();
        if (parser.get().result_int() != 200) {
            EXPECT_EQ(body.text(), GetParam().body);
            continue;
        }
        // A thrown failure becomes the outcome's text, so that records and failures are compared
        // the same way.
        const test::ListOutcome got = [&]() -> test::ListOutcome {
            try {
                return body.records();
            } catch (const DockerError& e) {
                return std::string(e.what());
            }
        }();
        const test::ListOutcome want = test::decoded_whole(GetParam().body);
        EXPECT_TRUE(got == want) << test::describe(got) << " instead of " << test::describe(want) << ", pieces of "
                                 << piece;
    }
}

const std::string ok_head = "HTTP/1.1 200 OK\r\nApi-Version: 1.40\r\nContent-Type: application/json\r\n";
const std::string two_images =
    R"([{"Containers":-1,"Created":1797387096,"Id":"sha256:d1","Labels":null,"ParentId":"","RepoDigests":[],)"
    R"("RepoTags":["<none>:<none>"],"SharedSize":-1,"Size":1985481},{"Containers":0,"Created":1,"Id":"sha256:e2",)"
    R"("Labels":{"a":"b"},"ParentId":"sha256:d1","RepoDigests":null,"RepoTags":["a:b"],"SharedSize":-1,"Size":5,)"
    R"("VirtualSize":5}])";

// In not_json_then_more the list closes after two bytes and the third is the fault. The first
// chunks hold 1 and 4 bytes, so the fault comes in the second chunk and more body follows it.
INSTANTIATE_TEST_SUITE_P(
    Answers, ImageListBodyReading,
    testing::Values(Answer{"two_images", ok_head, two_images}, Answer{"two_images_chunked", ok_head, two_images, true},
                    Answer{"no_images", ok_head, "[]"}, Answer{"broken_record", ok_head, R"([{"Id":"a"}])", true},
                    Answer{"not_json_then_more", ok_head, "[]]" + two_images, true},
                    Answer{"refused", "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n",
                           R"({"message":"client version 1.40 is too old"})", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlune
