// "Run…" on the Installed page against the real test daemon: the form filled
// from the image, its checks, and the container it creates.
#include "ui/app.h"
#include "messages/runtime.h"
#include "opened_links.h"
#include "sync.h"
#include "ui_harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace vorlune {
namespace {

using test::output_of;
using test::UiHarness;

// Drives the Run… form through drawn frames and simulated clicks, then checks the result twice: in
// the app's own state and with the docker command line against the same daemon. A test builds a
// throwaway image, open_form connects, goes to the Installed page and clicks that image's row, the
// test edits app.run_form.options in place, and run_outcome presses a start button and draws
// frames until the form is idle. Names of images, containers and volumes go into the fixture's
// lists before the objects are made, so the destructor removes them even when an assertion ends
// the test early.
struct RunForms : ::testing::Test {
    explicit RunForms(std::string address = test::test_docker_address()) : address(std::move(address)) {}

    // Declared ahead of docker, whose initializer reads it; members are initialized in declaration
    // order.
    const std::string address;
    Runtime runtime{2};
    RuntimeRegistration registration{runtime};
    // Filled by the callback handed to app, and declared before app so that it is already
    // constructed if the callback runs during app's construction. connect() dereferences it
    // without a check.
    std::optional<MessageSender> bootstrap_sender;
    VorluneApp app{std::make_shared<RepaintSignal>(), [this](MessageSender s) { bootstrap_sender.emplace(s); }};
    UiHarness ui;
    // The process id keeps names apart when several test processes use one daemon at the same
    // time.
    const std::string suffix = std::to_string(::getpid());
    const std::string docker = "docker -H tcp://" + address;
    std::vector<std::string> images, containers, volumes;

    // Containers go first, because docker refuses to remove a volume that a container still uses.
    // Exit codes and output are dropped: a listed name may never have been created, or may already
    // be gone.
    ~RunForms() override {
        for (const auto& c : containers) (void)std::system((docker + " rm -f " + c + " >/dev/null 2>&1").c_str());
        for (const auto& v : volumes) (void)std::system((docker + " volume rm " + v + " >/dev/null 2>&1").c_str());
        for (const auto& i : images) (void)std::system((docker + " rmi -f " + i + " >/dev/null 2>&1").c_str());
    }

    // The seed's files as an image of its own, with these Dockerfile lines.
    std::string make_image(const std::string& name, const std::string& changes) {
        const std::string tag = name + ":" + suffix;
        images.push_back(tag);
        // An export carries only the file system, so the imported image has no command, ports,
        // volumes or environment from its source container. What the tests see declared comes from
        // the --change lines in `changes`.
        const std::string command =
            docker + " export vorlune-exited | " + docker + " import " + changes + " - " + tag + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return tag;
    }

    // The answer is the exit status of docker inspect; the error text is discarded because a
    // missing container is an expected result here.
    bool exists(const std::string& container) {
        int status = 0;
        (void)output_of(docker + " inspect " + container + " 2>/dev/null", &status);
        return status == 0;
    }

    // The format stands in single quotes so the shell passes its braces and spaces on untouched,
    // which means it must not contain a single quote itself. The output keeps docker's final
    // newline, hence the "\n" in the expected values.
    std::string inspect(const std::string& container, const std::string& format) {
        return output_of(docker + " inspect -f '" + format + "' " + container);
    }

    // Hands the app a client as a message and draws frames until it has been taken up. A failed
    // ASSERT leaves only this helper, not the calling test.
    void connect() {
        bootstrap_sender->send(DockerConnected{DockerClient(address)});
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.docker.has_value(); }));
    }

    // Clicks "Run…" on the row of `tag`.
    void click_run(const std::string& tag) {
        ui.frame(app);
        const ui::DrawnItem* label = ui.find("label", tag);
        ASSERT_NE(label, nullptr) << tag;
        // Counts the Run… buttons passed before the right one, since the harness picks among equal
        // buttons by index: for an image in the third row two are skipped and the click goes to
        // index 2.
        int nth = 0;
        for (const auto& b : ui.all("button")) {
            if (b.text != "Run\u2026") continue;
            // The row is matched by height: the label's top must lie within the button's vertical
            // span. The lower edge is excluded, so with buttons at 100-120 and 120-140 a label at
            // 120 belongs to the second only.
            if (b.min.y <= label->min.y && label->min.y < b.max.y) return ui.click(app, "button", "Run\u2026", nth);
            ++nth;
        }
        ADD_FAILURE() << "no Run\u2026 on the row of " << tag;
    }

    // Opens the form of `tag` from its row and waits for the image's settings.
    void open_form(const std::string& tag) {
        connect();
        ui.click(app, "button", "Installed");
        ASSERT_TRUE(ui.frame_until(app, [&] { return ui.find("label", tag) != nullptr; }));
        click_run(tag);
        ASSERT_TRUE(ui.frame_until(app, [&] { return app.run_form.open && !app.run_form.loading; }));
        // One more frame, so that the drawn items searched by the tests come from the filled form
        // and not from its loading state.
        ui.frame(app);
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& item : ui.all("label")) out.push_back(item.text);
        return out;
    }

    // Compares whole label texts from the last drawn frame; a part of a label does not match.
    bool shows(const std::string& text) {
        const auto l = labels();
        return std::find(l.begin(), l.end(), text) != l.end();
    }

    // Waits for the run to end and returns what the form says.
    std::string run_outcome(const char* button) {
        ui.click(app, "button", button);
        // A form that refuses its fields never becomes busy, so the wait does not hold it up and
        // the report comes back as it stands.
        EXPECT_TRUE(ui.frame_until(
            app, [&] { return !app.run_form.busy; }, std::chrono::seconds(60)));
        return app.run_form.report;
    }
};

TEST_F(RunForms, OpeningTheFormFillsItFromTheImage) {
    const std::string tag = make_image("vorlune-run-fill",
                                       "--change 'EXPOSE 8080' --change 'EXPOSE 53/udp' --change 'VOLUME /data' "
                                       "--change 'ENV MODE=test'");
    open_form(tag);
    const RunOptions& o = app.run_form.options;
    EXPECT_EQ(o.image, tag);
    EXPECT_TRUE(o.name.empty());
    ASSERT_EQ(o.ports.size(), 2u);
    // Port 53 is expected first although the image's change lines name 8080 first.
    EXPECT_EQ(o.ports[0].container_port, "53");
    EXPECT_EQ(o.ports[0].protocol, "udp");
    EXPECT_EQ(o.ports[1].container_port, "8080");
    EXPECT_EQ(o.ports[1].protocol, "tcp");
    EXPECT_EQ(o.ports[1].host_port, "8080");
    EXPECT_FALSE(o.ports[1].all_interfaces);
    ASSERT_EQ(o.volumes.size(), 1u);
    // The source stays empty because the user has not named the volume. The form shows the name it
    // would get, with <name> in place of the container name that is still blank.
    EXPECT_EQ(o.volumes[0], (VolumeOption{VolumeOption::Kind::named, "", "/data", false}));
    EXPECT_NE(std::find(o.env.begin(), o.env.end(), "MODE=test"), o.env.end());
    // The form shows them: the ports' fields, the volume's name to be.
    std::vector<std::string> fields;
    for (const auto& f : ui.all("text_field")) fields.push_back(f.text);
    EXPECT_NE(std::find(fields.begin(), fields.end(), "8080"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "/data"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "MODE=test"), fields.end());
    EXPECT_TRUE(shows("<name>-data"));
    EXPECT_NE(ui.find("button", "udp"), nullptr);
    EXPECT_NE(ui.find("button", "127.0.0.1"), nullptr);

    // Rows come and go.
    ui.click(app, "button", "Add volume");
    EXPECT_EQ(app.run_form.options.volumes.size(), 2u);
    // Index 0 is the 53/udp row, so 8080 must be the one left.
    ui.click(app, "button", "Remove port", 0);
    ASSERT_EQ(app.run_form.options.ports.size(), 1u);
    EXPECT_EQ(app.run_form.options.ports[0].container_port, "8080");
}

TEST_F(RunForms, ABadFieldIsNamedAndNothingIsCreated) {
    const std::string tag = make_image("vorlune-run-bad", "--change 'EXPOSE 8080' --change 'VOLUME /data'");
    open_form(tag);
    const std::string name = "vorlune-run-bad-" + suffix;
    // Listed although it should never exist, so that a container created by mistake is still
    // cleaned up.
    containers.push_back(name);
    app.run_form.options.name = name;
    // Three separate errors in one attempt: 70000 is above 65535, "data" lacks the leading slash,
    // and 1X starts with a digit. They must be reported together, with rows counted from 1, so
    // ports[0] appears as "port 1".
    app.run_form.options.ports[0].host_port = "70000";
    app.run_form.options.volumes[0].target = "data";
    app.run_form.options.env = {"1X=y"};
    ui.click(app, "button", "Start");
    ui.frame(app);
    EXPECT_TRUE(shows("port 1: host port: not a number 1-65535"));
    EXPECT_TRUE(shows("volume 1: container path: not an absolute path below /"));
    EXPECT_TRUE(shows("environment line 1: the name is not letters, digits and \"_\", not starting with a digit"));
    EXPECT_FALSE(app.run_form.busy);
    // Nothing was sent: the form started no task.
    EXPECT_FALSE(exists(name));
    // Options are remembered only once a run is accepted, so a refused form leaves nothing behind.
    EXPECT_TRUE(app.run_form.last_used.empty());
}

TEST_F(RunForms, StartCreatesTheContainerWithItsHostConfig) {
    const std::string tag = make_image("vorlune-run-start",
                                       "--change 'EXPOSE 8080' --change 'VOLUME /data' "
                                       "--change 'CMD [\"/bin/sleep\", \"100000\"]'");
    open_form(tag);
    const std::string name = "vorlune-run-start-" + suffix;
    containers.push_back(name);
    volumes.push_back(name + "-data");
    const std::string folder = std::filesystem::temp_directory_path().string();
    // A reference into the form, so the edits below act on what Start will send.
    RunOptions& o = app.run_form.options;
    o.name = name;
    o.ports[0].host_port = "18080";
    PortOption udp;
    udp.container_port = "53";
    udp.protocol = "udp";
    udp.all_interfaces = true;
    udp.any_free = true;
    o.ports.push_back(udp);
    o.volumes.push_back({VolumeOption::Kind::host_folder, folder, "/host", true});
    o.env.push_back("EXTRA=1");
    ui.click(app, "button", "unless stopped");
    // Copied after the click on the restart policy, so the copy includes that choice.
    const RunOptions sent = o;
    EXPECT_EQ(run_outcome("Start"), "Started " + name);
    EXPECT_EQ(inspect(name, "{{.State.Running}}"), "true\n");
    // Both choices of the udp row show up as empty strings: all interfaces gives an empty HostIp,
    // any free port an empty HostPort. The 8080 row keeps the loopback address and the port typed.
    EXPECT_EQ(inspect(name, "{{json .HostConfig.PortBindings}}"),
              R"({"53/udp":[{"HostIp":"","HostPort":""}],"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]})"
              "\n");
    EXPECT_EQ(inspect(name, "{{json .HostConfig.RestartPolicy}}"),
              "{\"Name\":\"unless-stopped\",\"MaximumRetryCount\":0}\n");
    EXPECT_EQ(inspect(name, "{{range .HostConfig.Mounts}}{{.Type}} {{.Source}} {{.Target}} {{.ReadOnly}};{{end}}"),
              "volume " + name + "-data /data false;bind " + folder + " /host true;\n");
    const std::string env = inspect(name, "{{json .Config.Env}}");
    EXPECT_NE(env.find("\"EXTRA=1\""), std::string::npos) << env;
    // Remembered for the session: the form opens with them again, without asking the daemon.
    EXPECT_EQ(app.run_form.last_used.at(tag), sent);
    ui.click(app, "button", "Close");
    EXPECT_FALSE(app.run_form.open);
    click_run(tag);
    EXPECT_TRUE(app.run_form.open);
    // Checked without drawing further frames: remembered options must be there as soon as the form
    // opens.
    EXPECT_FALSE(app.run_form.loading);
    EXPECT_EQ(app.run_form.options, sent);

    // The same name again is the daemon's conflict, and creates nothing more.
    const std::string again = run_outcome("Start");
    EXPECT_TRUE(again.starts_with("failed to create container " + name + ": ")) << again;
    EXPECT_NE(again.find("already in use"), std::string::npos) << again;
}

TEST_F(RunForms, AStartThatFailsRemovesTheContainerAndSaysWhy) {
    // The container can be created with this command but not started, which leads to the path
    // where the form removes it again.
    const std::string tag = make_image("vorlune-run-broken", "--change 'CMD [\"/nonexistent\"]'");
    open_form(tag);
    const std::string name = "vorlune-run-broken-" + suffix;
    containers.push_back(name);
    app.run_form.options.name = name;
    const std::string outcome = run_outcome("Start");
    EXPECT_TRUE(outcome.starts_with("failed to start container " + name + ": ")) << outcome;
    EXPECT_TRUE(outcome.ends_with("; the container was removed")) << outcome;
    EXPECT_FALSE(exists(name));
    // Also on the status line.
    ASSERT_TRUE(
        ui.frame_until(app, [&] { return app.status.failure_line && app.status.failure_line->text == outcome; }));
}

// A plain loopback server standing in for the service behind a published
// port: the test daemon has no network to publish through.
struct LoopbackServer {
    boost::asio::io_context context;
    // Port 0 lets the system choose a free port. The acceptor listens from construction, so port()
    // is valid at once and clients can connect, but they get no reply until answer() accepts.
    boost::asio::ip::tcp::acceptor acceptor{context, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;

    // Serves one connection with one fixed reply, on its own thread so the test can go on drawing
    // frames. Call it at most once: assigning to a thread that is still joinable ends the program.
    void answer() {
        thread = std::thread([this] {
            boost::system::error_code ec;
            auto socket = acceptor.accept(ec);
            if (ec) return;
            char request[1024];
            (void)socket.read_some(boost::asio::buffer(request), ec);
            (void)boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.0 200 OK\r\n\r\n")), ec);
        });
    }
    int port() const { return acceptor.local_endpoint().port(); }
    ~LoopbackServer() {
        acceptor.close();
        // Destroying a joinable std::thread would terminate the program; the check covers a server
        // whose answer() was never called.
        if (thread.joinable()) thread.join();
    }
};

TEST_F(RunForms, StartAndOpenOpensThePortOnceItAnswers) {
    const std::string tag = make_image("vorlune-run-open",
                                       "--change 'EXPOSE 8080' "
                                       "--change 'CMD [\"/bin/sleep\", \"100000\"]'");
    open_form(tag);
    LoopbackServer server;
    test::OpenedLinks links;
    const std::string name = "vorlune-run-open-" + suffix;
    containers.push_back(name);
    app.run_form.options.name = name;
    app.run_form.options.ports[0].host_port = std::to_string(server.port());
    app.run_form.open_wait = std::chrono::seconds(120);
    // Nothing listens yet: the wait goes on, and says so.
    ui.click(app, "button", "Start and open");
    ASSERT_TRUE(ui.frame_until(app, [&] { return app.run_form.report.starts_with("Waiting for "); }));
    const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The elapsed seconds in the middle vary, so only the start and the end of the report are
    // compared.
    EXPECT_TRUE(app.run_form.report.starts_with("Waiting for " + target + " to answer (")) << app.run_form.report;
    EXPECT_TRUE(app.run_form.report.ends_with(" s of 120 s)")) << app.run_form.report;
    EXPECT_TRUE(app.run_form.busy);
    server.answer();
    ASSERT_TRUE(ui.frame_until(
        app, [&] { return !app.run_form.busy; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.run_form.report, "Started " + name + "; opened " + target);
    EXPECT_EQ(links.taken(), std::vector<std::string>{target});
}

TEST_F(RunForms, StartAndOpenStopsWaitingWhenTheContainerEnds) {
    const std::string tag = make_image("vorlune-run-ends", "--change 'EXPOSE 8080' --change 'CMD [\"/bin/true\"]'");
    open_form(tag);
    test::OpenedLinks links;
    const std::string name = "vorlune-run-ends-" + suffix;
    containers.push_back(name);
    app.run_form.options.name = name;
    // Far longer than the 60 seconds run_outcome allows, so the test passes only if the
    // container's end cuts the wait short.
    app.run_form.open_wait = std::chrono::seconds(300);
    EXPECT_EQ(run_outcome("Start and open"), "container " + name + " stopped before its port answered");
    EXPECT_TRUE(links.taken().empty());
}

// A daemon whose containers have a network: the published port is the
// service's, through the engine's port proxy.
struct BridgeRunForms : RunForms {
    // Only the daemon's address differs; the helpers and the cleanup follow it through the base
    // class.
    BridgeRunForms() : RunForms(test::peer_env("VORLUNE_TEST_DOCKER_BRIDGE")) {}
};

TEST_F(BridgeRunForms, StartAndOpenReachesTheServiceThroughThePublishedPort) {
    const std::string tag = make_image("vorlune-run-httpd",
                                       "--change 'EXPOSE 8080' --change 'VOLUME /www' "
                                       "--change 'CMD [\"/bin/httpd\", \"-f\", \"-p\", \"8080\", \"-h\", \"/www\"]'");
    open_form(tag);
    test::OpenedLinks links;
    const std::string name = "vorlune-run-httpd-" + suffix;
    containers.push_back(name);
    volumes.push_back(name + "-www");
    app.run_form.options.name = name;
    ASSERT_EQ(app.run_form.options.ports.size(), 1u);
    // The daemon picks the host port, so the test has to read the address from the report below.
    app.run_form.options.ports[0].any_free = true;
    app.run_form.open_wait = std::chrono::seconds(120);
    const std::string outcome = run_outcome("Start and open");
    const std::string opened = "Started " + name + "; opened ";
    ASSERT_TRUE(outcome.starts_with(opened)) << outcome;
    const std::string target = outcome.substr(opened.size());
    EXPECT_TRUE(target.starts_with("http://127.0.0.1:")) << target;
    EXPECT_EQ(links.taken(), std::vector<std::string>{target});
    // The service itself answers there (busybox httpd: 404 for its empty folder).
    EXPECT_EQ(output_of("curl -s -o /dev/null -w '%{http_code}' --max-time 30 " + target), "404");
    EXPECT_EQ(inspect(name, "{{range .Mounts}}{{.Type}} {{.Name}} {{.Destination}};{{end}}"),
              "volume " + name + "-www /www;\n");
    // Its Instances row links to the same port.
    ui.click(app, "button", "Close");
    ui.click(app, "button", "Instances");
    const std::string link = target.substr(0, target.size() - 1);
    EXPECT_TRUE(ui.frame_until(app, [&] {
        for (const auto& item : ui.all("link"))
            if (item.target == link) return true;
        return false;
    }));
}

}  // namespace
}  // namespace vorlune
