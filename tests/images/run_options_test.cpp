// The options of "Run…": their checks, the create body they make, and the
// defaults read from an image.
#include "images/run_options.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace vorlune {
namespace {

namespace json = boost::json;

RunOptions with_image() {
    RunOptions options;
    options.image = "web:1";
    return options;
}

PortOption port(std::string container, std::string host, std::string protocol = "tcp") {
    PortOption p;
    p.container_port = std::move(container);
    p.host_port = std::move(host);
    p.protocol = std::move(protocol);
    return p;
}

struct BodyCase {
    const char* name;
    RunOptions options;
    EngineSide engine;
    HostPaths paths;
    // The create body's members beside Image, as JSON.
    const char* exposed;
    const char* env;
    const char* host_config;
};

class CreateBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(CreateBody, HoldsEachOptionAsTheEngineReadsIt) {
    const BodyCase& c = GetParam();
    const json::value body = json::parse(create_body(c.options, "box", c.engine, c.paths));
    EXPECT_EQ(body.at("Image"), json::value("web:1"));
    EXPECT_EQ(body.at("ExposedPorts"), json::parse(c.exposed));
    EXPECT_EQ(body.at("Env"), json::parse(c.env));
    EXPECT_EQ(body.at("HostConfig"), json::parse(c.host_config));
    EXPECT_EQ(body.as_object().size(), 4u);
}

BodyCase body_case(const char* name, auto change, const char* exposed, const char* env, const char* host,
                   EngineSide engine = EngineSide::local, HostPaths paths = HostPaths::posix) {
    RunOptions options = with_image();
    change(options);
    return {name, options, engine, paths, exposed, env, host};
}

INSTANTIATE_TEST_SUITE_P(
    Options, CreateBody,
    ::testing::Values(
        body_case(
            "Nothing", [](RunOptions&) {}, "{}", "[]",
            R"({"PortBindings":{},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "PortOnLoopback", [](RunOptions& o) { o.ports = {port("8080", "18080")}; }, R"({"8080/tcp":{}})", "[]",
            R"({"PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]},"Mounts":[],)"
            R"("RestartPolicy":{"Name":"no"}})"),
        body_case(
            "UdpOnAllInterfacesAnyFree",
            [](RunOptions& o) {
                PortOption p = port("53", "9", "udp");
                p.all_interfaces = true;
                p.any_free = true;
                o.ports = {p};
            },
            R"({"53/udp":{}})", "[]",
            R"({"PortBindings":{"53/udp":[{"HostIp":"","HostPort":""}]},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "OneContainerPortTwice",
            [](RunOptions& o) {
                o.ports = {port("80", "8080"), port("80", "8081")};
            },
            R"({"80/tcp":{}})", "[]",
            R"({"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"},)"
            R"({"HostIp":"127.0.0.1","HostPort":"8081"}]},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "NamedVolumes",
            [](RunOptions& o) {
                o.volumes = {{VolumeOption::Kind::named, "", "/var/lib/data/", false},
                             {VolumeOption::Kind::named, "shared", "/cache", true}};
            },
            "{}", "[]",
            R"({"PortBindings":{},"Mounts":[)"
            R"({"Type":"volume","Source":"box-data","Target":"/var/lib/data/","ReadOnly":false},)"
            R"({"Type":"volume","Source":"shared","Target":"/cache","ReadOnly":true}],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "HostFolderOnALocalEngine",
            [](RunOptions& o) {
                o.volumes = {{VolumeOption::Kind::host_folder, "/home/u/x", "/x", true}};
            },
            "{}", "[]",
            R"({"PortBindings":{},"Mounts":[{"Type":"bind","Source":"/home/u/x","Target":"/x","ReadOnly":true}],)"
            R"("RestartPolicy":{"Name":"no"}})"),
        body_case(
            "HostFolderInTheDistribution",
            [](RunOptions& o) {
                o.volumes = {{VolumeOption::Kind::host_folder, "/home/u/x", "/x", false}};
            },
            "{}", "[]",
            R"({"PortBindings":{},"Mounts":[{"Type":"bind","Source":"/mnt/host/home/u/x","Target":"/x",)"
            R"("ReadOnly":false}],"RestartPolicy":{"Name":"no"}})",
            EngineSide::distribution),
        body_case(
            "WindowsFolderInTheDistribution",
            [](RunOptions& o) {
                o.volumes = {{VolumeOption::Kind::host_folder, R"(D:\Work\site\)", "/srv", false}};
            },
            "{}", "[]",
            R"({"PortBindings":{},"Mounts":[{"Type":"bind","Source":"/mnt/d/Work/site","Target":"/srv",)"
            R"("ReadOnly":false}],"RestartPolicy":{"Name":"no"}})",
            EngineSide::distribution, HostPaths::windows),
        body_case(
            "EnvironmentWithoutEmptyLines",
            [](RunOptions& o) {
                o.env = {"A=1", "", "B=x=y", "C="};
            },
            "{}", R"(["A=1","B=x=y","C="])", R"({"PortBindings":{},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "OnFailure", [](RunOptions& o) { o.restart = RestartPolicy::on_failure; }, "{}", "[]",
            R"({"PortBindings":{},"Mounts":[],"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":5}})"),
        body_case(
            "UnlessStopped", [](RunOptions& o) { o.restart = RestartPolicy::unless_stopped; }, "{}", "[]",
            R"({"PortBindings":{},"Mounts":[],"RestartPolicy":{"Name":"unless-stopped"}})")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CreateBodyNames, VolumesAreNamedFromTheContainerAndThePathsLastPart) {
    EXPECT_EQ(volume_name_for("web", "/data"), "web-data");
    EXPECT_EQ(volume_name_for("/web", "/var/lib/my data/"), "web-my_data");
    EXPECT_EQ(volume_name_for("0b6e-4f", "/srv/site.d"), "0b6e-4f-site.d");
    EXPECT_TRUE(valid_volume_name(volume_name_for("web", "/d/é")));
}

struct CheckCase {
    const char* name;
    RunOptions options;
    EngineSide engine;
    HostPaths paths;
    std::vector<FieldProblem> problems;  // only the fields; the texts are not compared
};

class FieldChecks : public ::testing::TestWithParam<CheckCase> {};

// A folder that exists on this machine, and one that does not.
std::string existing_folder() { return std::filesystem::temp_directory_path().string(); }
std::string missing_folder() { return "/nonexistent-vorlune-" + std::to_string(::getpid()); }

TEST_P(FieldChecks, NameEachRefusedField) {
    const CheckCase& c = GetParam();
    std::vector<std::string> fields;
    for (const FieldProblem& p : check_run_options(c.options, c.engine, c.paths)) {
        EXPECT_FALSE(p.text.empty()) << p.field;
        fields.push_back(p.field);
    }
    std::vector<std::string> expected;
    for (const FieldProblem& p : c.problems) expected.push_back(p.field);
    EXPECT_EQ(fields, expected);
}

CheckCase check_case(const char* name, auto change, std::vector<std::string> fields,
                     EngineSide engine = EngineSide::local, HostPaths paths = HostPaths::posix) {
    RunOptions options = with_image();
    change(options);
    std::vector<FieldProblem> problems;
    for (auto& f : fields) problems.push_back({std::move(f), {}});
    return {name, options, engine, paths, problems};
}

VolumeOption folder(std::string source, std::string target = "/x") {
    return {VolumeOption::Kind::host_folder, std::move(source), std::move(target), false};
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FieldChecks,
    ::testing::Values(
        check_case("NothingToRefuse",
                   [](RunOptions& o) {
                       o.name = "web.1_a-b";
                       o.ports = {port("1", "65535"), port("53", "53", "udp")};
                       o.volumes = {{VolumeOption::Kind::named, "", "/data", false}, folder(existing_folder())};
                       o.env = {"_A1=x", "", "b=="};
                   },
                   {}),
        check_case("PortNumbers",
                   [](RunOptions& o) {
                       o.ports = {port("0", "65536"), port("", "+80"), port("8o", " 80"), port("080", "99999")};
                   },
                   {"port 1: container port", "port 1: host port", "port 2: container port", "port 2: host port",
                    "port 3: container port", "port 3: host port", "port 4: host port"}),
        check_case("AnyFreeHostPortIsNotRead",
                   [](RunOptions& o) {
                       PortOption p = port("80", "");
                       p.any_free = true;
                       o.ports = {p};
                   },
                   {}),
        check_case("Protocol",
                   [](RunOptions& o) {
                       o.ports = {port("80", "80", "sctp"), port("80", "80", "TCP")};
                   },
                   {"port 1: protocol", "port 2: protocol"}),
        check_case("ContainerPaths",
                   [](RunOptions& o) {
                       o.volumes = {{VolumeOption::Kind::named, "", "data", false},
                                    {VolumeOption::Kind::named, "", "/", false},
                                    {VolumeOption::Kind::named, "", "", false}};
                   },
                   {"volume 1: container path", "volume 2: container path", "volume 3: container path"}),
        check_case("VolumeNames",
                   [](RunOptions& o) {
                       o.volumes = {{VolumeOption::Kind::named, "-x", "/a", false},
                                    {VolumeOption::Kind::named, "a/b", "/b", false},
                                    {VolumeOption::Kind::named, "x", "/c", false},
                                    {VolumeOption::Kind::named, "ok_1.2-3", "/d", false}};
                   },
                   {"volume 1: volume name", "volume 2: volume name", "volume 3: volume name"}),
        check_case("HostFolders",
                   [](RunOptions& o) {
                       o.volumes = {folder("relative/x"), folder(missing_folder()), folder("")};
                   },
                   {"volume 1: host folder", "volume 2: host folder", "volume 3: host folder"}),
        check_case(
            "HostFoldersOnARemoteEngine", [](RunOptions& o) { o.volumes = {folder(existing_folder())}; },
            {"volume 1: host folder"}, EngineSide::remote),
        check_case(
            "PosixFolderOnWindows", [](RunOptions& o) { o.volumes = {folder(existing_folder())}; },
            {"volume 1: host folder"}, EngineSide::distribution, HostPaths::windows),
        check_case("Environment", [](RunOptions& o) { o.env = {"NOEQUALS", "1A=x", "A-B=1", "=x", "A B=1", "OK=1"}; },
                   {"environment line 1", "environment line 2", "environment line 3", "environment line 4",
                    "environment line 5"}),
        check_case("ContainerName", [](RunOptions& o) { o.name = "/web"; }, {"name"}),
        check_case("OneLetterName", [](RunOptions& o) { o.name = "w"; }, {"name"})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariableNames, FollowTheShellsRule) {
    for (const char* good : {"A", "_", "a_1", "PATH", "_9"}) EXPECT_TRUE(valid_variable_name(good)) << good;
    for (const char* bad : {"", "1", "9A", "A-B", "A.B", "A B", "Ä"}) EXPECT_FALSE(valid_variable_name(bad)) << bad;
}

TEST(EngineFolders, AreWhereTheDistributionSeesThem) {
    struct Row {
        const char* folder;
        EngineSide engine;
        HostPaths paths;
        const char* expected;
    };
    for (const Row& r : {
             Row{"/home/u/x", EngineSide::distribution, HostPaths::posix, "/mnt/host/home/u/x"},
             Row{"/home/u/x/", EngineSide::distribution, HostPaths::posix, "/mnt/host/home/u/x"},
             Row{"/", EngineSide::distribution, HostPaths::posix, "/mnt/host"},
             Row{R"(C:\x)", EngineSide::distribution, HostPaths::windows, "/mnt/c/x"},
             Row{R"(c:/Users/A B\y)", EngineSide::distribution, HostPaths::windows, "/mnt/c/Users/A B/y"},
             Row{R"(E:\)", EngineSide::distribution, HostPaths::windows, "/mnt/e"},
             Row{"/home/u/x", EngineSide::local, HostPaths::posix, "/home/u/x"},
             Row{R"(C:\x)", EngineSide::local, HostPaths::windows, R"(C:\x)"},
         })
        EXPECT_EQ(engine_folder(r.folder, r.engine, r.paths), r.expected) << r.folder;
}

TEST(DefaultOptions, PublishEachExposedPortOnLoopbackAndNameEachVolume) {
    ImageInspect image;
    image.exposed_ports = {"53/udp", "8080/tcp"};
    image.volumes = {"/data", "/var/log"};
    image.env = {"PATH=/bin", "MODE=prod"};
    const RunOptions options = default_run_options("web:1", image);
    EXPECT_EQ(options.image, "web:1");
    EXPECT_TRUE(options.name.empty());
    ASSERT_EQ(options.ports.size(), 2u);
    EXPECT_EQ(options.ports[0], port("53", "53", "udp"));
    EXPECT_EQ(options.ports[1], port("8080", "8080"));
    EXPECT_FALSE(options.ports[1].all_interfaces);
    EXPECT_FALSE(options.ports[1].any_free);
    ASSERT_EQ(options.volumes.size(), 2u);
    EXPECT_EQ(options.volumes[1], (VolumeOption{VolumeOption::Kind::named, "", "/var/log", false}));
    EXPECT_EQ(options.env, image.env);
    EXPECT_EQ(options.restart, RestartPolicy::no);
    // What they make, named from the container.
    const json::value body = json::parse(create_body(options, "web", EngineSide::local, HostPaths::posix));
    EXPECT_EQ(body.at("HostConfig").at("Mounts").at(0).at("Source"), json::value("web-data"));
    EXPECT_EQ(body.at("HostConfig").at("Mounts").at(1).at("Source"), json::value("web-log"));
    EXPECT_TRUE(check_run_options(options, EngineSide::local, HostPaths::posix).empty());
}

}  // namespace
}  // namespace vorlune
