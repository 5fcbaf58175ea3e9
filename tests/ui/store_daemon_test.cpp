// The Store's field against the real test registry and daemon: a registry's
// repositories, a repository's tags, an image's card, and "Get and open".
#include "ui/app.h"
#include "messages/runtime.h"
#include "opened_links.h"
#include "sync.h"
#include "ui_harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>

namespace vorlune {
namespace {

using test::output_of;
using test::UiHarness;

// Runs the app itself against a daemon and a registry, drawn frame by frame. The order of the
// members matters: the registration needs the runtime, and the app comes after both, so it is
// destroyed before them.
struct StorePage : ::testing::Test {
    explicit StorePage(std::string address = test::test_docker_address()) : address(std::move(address)) {}

    const std::string address;
    const std::string registry = test::test_registry_address();
    Runtime runtime{2};
    RuntimeRegistration registration{runtime};
    std::optional<MessageSender> bootstrap_sender;
    // The callback writes bootstrap_sender, which is declared earlier and so already exists if the
    // app calls it while being constructed. connect() dereferences the sender without waiting, so
    // it must have been filled by then.
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    UiHarness ui;

    void connect() {
        bootstrap_sender->send(DockerConnected{DockerClient(address)});
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    }

    // Draws frames until the item is there; `bound` is the longest wait, not a fixed one. It
    // returns the outcome instead of asserting, so the caller can print the page's summary on
    // failure.
    bool shows(const char* kind, const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
        return ui.frame_until(
            app, [&] { return ui.find(kind, text) != nullptr; }, bound);
    }

    // The label drawn right of the dimmed label `name` on a card.
    std::string card_value(const std::string& name) {
        // Relies on the drawing order, in which a value is the very next label after its dimmed
        // name. Writing the bound as i + 1 < size keeps labels[i + 1] in range and also holds for
        // an empty list, where size - 1 would wrap around. A missing name gives an empty string.
        const auto labels = ui.all("label");
        for (std::size_t i = 0; i + 1 < labels.size(); ++i)
            if (labels[i].text == name && labels[i].dimmed) return labels[i + 1].text;
        return {};
    }
};

TEST_F(StorePage, FromARegistryToItsRepositoriesTagsAndACard) {
    connect();
    // The text is put straight into the field, and the frames drawn by shows() let the browser
    // notice it. The slash at the end makes it a registry to list rather than a name to search.
    app.store.image_name = registry + "/";
    ASSERT_TRUE(shows("choice", "vorlune/layers")) << testing::PrintToString(ui.summary());
    EXPECT_NE(ui.find("heading", "Repositories of " + registry), nullptr);
    // The Store's own field and button stay as they were.
    EXPECT_NE(ui.find("text_field", registry + "/"), nullptr);
    EXPECT_NE(ui.find("button", "Download image"), nullptr);

    // A click only rewrites the field, and the new text then starts the next query: from the
    // registry to a repository's tags here, and from a tag to its card below.
    ui.click(app, "choice", "vorlune/layers");
    EXPECT_EQ(app.store.image_name, registry + "/vorlune/layers");
    ASSERT_TRUE(shows("choice", "v2"));
    EXPECT_NE(ui.find("choice", "v1"), nullptr);
    // The filter keeps the tags holding its text.
    app.store.tag_filter = "2";
    // One frame is enough, because the filter works on tags that have already arrived.
    ui.frame(app);
    EXPECT_EQ(ui.find("choice", "v1"), nullptr);
    EXPECT_NE(ui.find("choice", "v2"), nullptr);

    ui.click(app, "choice", "v2");
    EXPECT_EQ(app.store.image_name, registry + "/vorlune/layers:v2");
    ASSERT_TRUE(shows("label", "Download size")) << testing::PrintToString(ui.summary());
    // v1 is the seed and two layers of 3 MB, v2 one layer of 1 MB more; the
    // sizes are the compressed ones the manifest gives.
    std::smatch bytes;
    const std::string size = card_value("Download size");
    ASSERT_TRUE(std::regex_search(size, bytes, std::regex(R"(\(([0-9,]+) bytes)"))) << size;
    // The commas go first because stoll stops at the first character that is no digit: "7,340,032"
    // would be read as 7.
    const long long total = std::stoll(std::regex_replace(bytes[1].str(), std::regex(","), ""));
    // The added layers of 3, 3 and 1 MB make 7 MB, and the seed comes on top.
    EXPECT_GT(total, 7'000'000) << size;
    // The seed's one layer, the two of v1 and the one v2 adds.
    EXPECT_EQ(card_value("Layers"), "4");
    EXPECT_EQ(card_value("Platform"), "linux/amd64");
    EXPECT_NE(ui.find("button", "Get and open"), nullptr);
}

TEST_F(StorePage, ARepositoryTheRegistryDoesNotHoldSaysSoInPlace) {
    connect();
    app.store.image_name = registry + "/vorlune/none-such";
    // Only the start of the line is compared, since the rest is the reason given for the failure.
    ASSERT_TRUE(ui.frame_until(app, [&] {
        for (const auto& item : ui.all("label"))
            if (item.text.starts_with("No tags: ")) return true;
        return false;
    })) << testing::PrintToString(ui.summary());
    // With a tag the same missing repository is asked for a card instead, so the failure shows in
    // the card's place.
    app.store.image_name = registry + "/vorlune/none-such:v1";
    ASSERT_TRUE(ui.frame_until(app, [&] {
        for (const auto& item : ui.all("label"))
            if (item.text.starts_with("No card: ")) return true;
        return false;
    })) << testing::PrintToString(ui.summary());
}

TEST_F(StorePage, TextThatIsMeantAsAReferenceAndIsNoneIsRefusedInPlace) {
    connect();
    app.store.image_name = "Busybox:latest";
    ASSERT_TRUE(
        ui.frame_until(app, [&] { return app.store.browser.field().kind == registry::StoreField::Kind::refused; }));
    // One more frame, so the refusal is on the page whether the last frame drew before or after
    // the browser read the text.
    ui.frame(app);
    EXPECT_NE(ui.find("label", app.store.browser.field().refusal), nullptr);
    EXPECT_FALSE(app.store.browser.search());
    EXPECT_FALSE(app.store.browser.names());
    EXPECT_FALSE(app.store.browser.card());
}

TEST_F(StorePage, TypingSearchesTheIndexAndAChoiceFillsTheField) {
    connect();
    // Set before the text, so that the search already goes to the test's index.
    app.store.search_index = test::peer_env("VORLUNE_TEST_INDEX");
    app.store.image_name = "busybox";
    ASSERT_TRUE(shows("choice", "radial/busyboxplus")) << testing::PrintToString(ui.summary());
    std::vector<std::string> names;
    for (const auto& item : ui.all("choice")) names.push_back(item.text);
    // The whole list is compared in order, so an extra, missing or moved result fails too.
    EXPECT_EQ(names, (std::vector<std::string>{"busybox", "radial/busyboxplus", "vorlune/busybox-static"}));
    EXPECT_NE(ui.find("label", "official, 3,284 stars"), nullptr);
    EXPECT_NE(ui.find("label", "Busybox base image."), nullptr);
    ui.click(app, "choice", "vorlune/busybox-static");
    EXPECT_EQ(app.store.image_name, "vorlune/busybox-static");
}

TEST_F(StorePage, AnIndexThatFailsSaysSoInOneLineAndTypingGoesOn) {
    connect();
    app.store.search_index = test::peer_env("VORLUNE_TEST_INDEX");
    app.store.image_name = "broken";
    ASSERT_TRUE(ui.frame_until(app, [&] {
        for (const auto& item : ui.all("label"))
            if (item.text.starts_with("Search failed: ")) return true;
        return false;
    })) << testing::PrintToString(ui.summary());
    app.store.image_name = "redis";
    ASSERT_TRUE(shows("choice", "redis")) << testing::PrintToString(ui.summary());
    // The new results are on the page by now, and the earlier failure must have gone with the text
    // it belonged to.
    for (const auto& item : ui.all("label")) EXPECT_FALSE(item.text.starts_with("Search failed: ")) << item.text;
}

// Binding to port 0 lets the system pick an unused port. The acceptor closes on return, which
// leaves the number for the container to publish.
int free_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A daemon whose containers have a network, so that a published port is
// the service's.
struct BridgeStorePage : StorePage {
    BridgeStorePage() : StorePage(test::peer_env("VORLUNE_TEST_DOCKER_BRIDGE")) {}
    const std::string docker = "docker -H tcp://" + address;
    // The process id becomes the image's tag, which keeps test runs on one registry apart.
    const std::string suffix = std::to_string(::getpid());

    ~BridgeStorePage() override {
        // Containers go before the image, because Docker does not remove an image that a running
        // container uses, even with -f.
        const std::string ids = output_of(docker + " ps -aq --filter ancestor=" + image);
        // With no ids, docker rm would only fail for want of an argument.
        if (!ids.empty()) (void)std::system((docker + " rm -f " + ids + " >/dev/null 2>&1").c_str());
        (void)std::system((docker + " rmi -f " + image + " >/dev/null 2>&1").c_str());
    }

    // The test sets this before it makes the image, so the destructor also clears up after an
    // ASSERT that ends the test early.
    std::string image;
};

TEST_F(BridgeStorePage, GetAndOpenTakesACardToTheServiceInTheBrowser) {
    // An httpd image in the registry only, serving on a port free here, which
    // the form's defaults publish on 127.0.0.1 under the same number.
    const int port = free_port();
    image = registry + "/vorlune/get-and-open:" + suffix;
    // The JSON form runs httpd directly, without a shell, and -f keeps it in the foreground; a
    // server that went to the background would end the container.
    const std::string cmd = "[\"/bin/httpd\", \"-f\", \"-p\", \"" + std::to_string(port) + "\", \"-h\", \"/bin\"]";
    // Import makes an image from the exported files alone, without the container's settings, so
    // EXPOSE and CMD are given again here. After the push the local copy is removed, which leaves
    // the registry as the only source and forces "Get and open" to pull. The && chain stops at the
    // first step that fails, and the ASSERT sees its status.
    const std::string make = docker + " export vorlune-exited | " + docker + " import --change 'EXPOSE " +
                             std::to_string(port) + "' --change 'CMD " + cmd + "' - " + image + " >/dev/null && " +
                             docker + " push " + image + " >/dev/null && " + docker + " rmi " + image + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    connect();
    test::OpenedLinks links;
    // The test waits 180 s for the link, 60 s more than this, which leaves time for the pull and
    // the start.
    app.run_form.open_wait = std::chrono::seconds(120);
    app.store.image_name = image;
    ASSERT_TRUE(shows("button", "Get and open")) << testing::PrintToString(ui.summary());
    // The port comes from the image's EXPOSE, read before anything is pulled.
    EXPECT_EQ(card_value("Ports"), std::to_string(port) + "/tcp");
    ui.click(app, "button", "Get and open");
    const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(ui.frame_until(
        app, [&] { return !links.taken().empty(); }, std::chrono::seconds(180)))
        << testing::PrintToString(ui.summary());
    // Comparing the whole list also shows that the link was opened just once.
    EXPECT_EQ(links.taken(), std::vector<std::string>{target});
    // The image was pulled, and the service answers there (404: no index.html there).
    EXPECT_EQ(output_of(docker + " image inspect -f '{{.Id}}' " + image + " >/dev/null 2>&1; echo $?"), "0\n");
    // curl prints 000 when it gets no HTTP answer, so 404 proves that a server replied.
    EXPECT_EQ(output_of("curl -s -o /dev/null -w '%{http_code}' --max-time 30 " + target), "404");
}

}  // namespace
}  // namespace vorlune
