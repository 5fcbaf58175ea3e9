// The network page, headless, against the real HTTPS server on 127.0.0.1:443.
#include "ui/app.h"
#include "messages/runtime.h"
#include "signin/state.h"
#include "ui_harness.h"
#include "tls_peer.h"
#include "ui/link_opener.h"

#include <gtest/gtest.h>

namespace vorlune {
namespace {

using test::http_response;
using test::TlsPeer;

const std::string provider = VORLUNE_SIGNIN_PROVIDER_NAME;

std::string document(const std::string& issuer, const std::string& authorization_endpoint) {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + authorization_endpoint +
           R"(","token_endpoint":")" + issuer + R"(/token","scopes_supported":["tunnel"]})";
}

class NetworkPageTest : public testing::Test {
protected:
    NetworkPageTest() : registration(runtime), app(std::make_shared<RepaintSignal>(), {}) {
        // Pages other than the spinner show only once a daemon client is known.
        app.docker.emplace("127.0.0.1:1");
        app.page = Page::Network;
        set_link_launcher([this](const std::string& target) { launched.push_back(target); });
    }
    ~NetworkPageTest() override { set_link_launcher({}); }

    static void SetUpTestSuite() { TlsPeer::shared(); }
    void SetUp() override { TlsPeer::shared().present_trusted(); }

    // Serves a document for https://localhost/<name> and submits that base,
    // or `base` when given.
    void submit(const std::string& name, const std::string& authorization_endpoint, const std::string& base = "") {
        const std::string issuer = "https://localhost/" + name;
        TlsPeer::shared().route("/.well-known/oauth-authorization-server/" + name,
                                http_response(200, "OK", document(issuer, authorization_endpoint)));
        app.network.signin_url = base.empty() ? issuer : base;
        harness.click(app, "button", "Submit");
    }
    const ui::DrawnItem* link() const { return harness.find("link", provider); }

    Runtime runtime{2};
    RuntimeRegistration registration;
    VorluneApp app;
    test::UiHarness harness;
    std::vector<std::string> launched;
};

TEST_F(NetworkPageTest, ShowsTheSigninLinkOnceMetadataArrives) {
    harness.frame(app);
    EXPECT_NE(harness.find("heading", "Network"), nullptr);
    EXPECT_NE(harness.find("button", "Submit"), nullptr);
    EXPECT_EQ(link(), nullptr);

    submit("page", "https://localhost/page/authorize");
    ASSERT_TRUE(harness.frame_until(app, [&] { return link() != nullptr; }));
    const std::string target = link()->target;
    const std::string start = "https://localhost/page/authorize?client_id=localhost:9001&fred&state=";
    ASSERT_EQ(target.rfind(start, 0), 0u) << target;
    EXPECT_EQ(target, signin_link("https://localhost/page/authorize", app.network.signin_state));
    EXPECT_GE(app.network.signin_state.size(), 22u);

    for (int i = 0; i < 3; ++i) {
        harness.frame(app);
        ASSERT_NE(link(), nullptr);
        EXPECT_EQ(link()->target, target);
    }

    // The same document fetched again still brings a new state.
    const std::string first_state = app.network.signin_state;
    submit("page", "https://localhost/page/authorize");
    ASSERT_TRUE(harness.frame_until(app, [&] { return app.network.signin_state != first_state; }));
    harness.frame(app);
    ASSERT_NE(link(), nullptr);
    EXPECT_EQ(link()->target, signin_link("https://localhost/page/authorize", app.network.signin_state));
}

TEST_F(NetworkPageTest, AClickHandsTheExactTargetToTheBrowser) {
    submit("click", "https://localhost/click/authorize?prompt=login");
    ASSERT_TRUE(harness.frame_until(app, [&] { return link() != nullptr; }));
    const std::string target = link()->target;
    EXPECT_TRUE(launched.empty());

    harness.click(app, "link", provider);
    EXPECT_EQ(launched, std::vector<std::string>{target});
    harness.click(app, "link", provider, 0, ImGuiMouseButton_Middle);
    EXPECT_EQ(launched, (std::vector<std::string>{target, target}));
}

TEST_F(NetworkPageTest, AHostTypedInCapitalsStillGivesTheLink) {
    submit("plenvar", "https://localhost/plenvar/authorize", "https://LOCALHOST/plenvar");
    ASSERT_TRUE(harness.frame_until(app, [&] { return link() != nullptr; }));
    EXPECT_EQ(link()->target, signin_link("https://localhost/plenvar/authorize", app.network.signin_state));
}

class UnsafeEndpointTest : public NetworkPageTest, public testing::WithParamInterface<std::string> {};

TEST_P(UnsafeEndpointTest, OpensNothing) {
    submit("unsafe", GetParam());
    ASSERT_TRUE(harness.frame_until(app, [&] { return link() != nullptr; }));
    testing::internal::CaptureStderr();
    harness.click(app, "link", provider);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(launched.empty());
    EXPECT_NE(err.find("cannot open link"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UnsafeEndpointTest,
                         testing::Values("javascript:alert(document.cookie)//", "file:///etc/passwd", "vbscript:msgbox",
                                         "data:text/html;base64,PHNjcmlwdD4="));

}  // namespace
}  // namespace vorlune
