// The options of "Run…": their checks, the create body they make, and the
// defaults read from an image.
#include "images/run_options.h"

#include "docker/client.h"
#include "docker/endpoint.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace vorlune {
namespace {

namespace json = boost::json;

// Only the image is set, the rest stays at the defaults of RunOptions, so a case that changes one
// option shows the effect of that option alone. CreateBody compares the body's Image with this
// same "web:1", so the two must change together.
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

// The options of one case, with the engine and the kind of host paths that decide how a host
// folder is written. The expected parts are JSON text that the test parses before comparing, so
// spacing and the order of object keys do not matter, while the order inside arrays does.
struct BodyCase {
    const char* name;
    RunOptions options;
    EngineSide engine;
    HostPaths paths;
    // The create body's members beside Image, as JSON.
    const char* exposed;
    // An array, so the variables must come out in the order in which the options list them.
    const char* env;
    // Compared as a whole object: a member that create_body adds to HostConfig fails every case
    // until it is written into each of them.
    const char* host_config;
};

class CreateBody : public ::testing::TestWithParam<BodyCase> {};

// The container is called "box" here, which is where the "box-" of a derived volume name in the
// cases comes from.
TEST_P(CreateBody, HoldsEachOptionAsTheEngineReadsIt) {
    const BodyCase& c = GetParam();
    const json::value body = json::parse(create_body(c.options, "box", c.engine, c.paths));
    EXPECT_EQ(body.at("Image"), json::value("web:1"));
    EXPECT_EQ(body.at("ExposedPorts"), json::parse(c.exposed));
    EXPECT_EQ(body.at("Env"), json::parse(c.env));
    EXPECT_EQ(body.at("HostConfig"), json::parse(c.host_config));
    // Image, ExposedPorts, Env and HostConfig. The count catches a fifth member that none of the
    // comparisons above would look at.
    EXPECT_EQ(body.as_object().size(), 4u);
}

// `change` edits a fresh with_image(), and being `auto` it takes a different lambda type from each
// case. The return fills BodyCase by position, so reordering its fields means reordering this
// list; three neighbouring fields are const char* and would swap without a compile error.
BodyCase body_case(const char* name, auto change, const char* exposed, const char* env, const char* host,
                   EngineSide engine = EngineSide::local, HostPaths paths = HostPaths::posix) {
    RunOptions options = with_image();
    change(options);
    return {name, options, engine, paths, exposed, env, host};
}

// Adjacent raw strings are joined into one JSON text, so a piece may end in the middle of an
// object. The last argument turns each case's name into the end of the test's name, so names must
// be unique and free of spaces and punctuation.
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
                // Both entries have the key "80/tcp", so it is exposed once and its binding array
                // holds 8080 and 8081 in the order of the options. Overwriting the key instead of
                // appending would lose the first.
                o.ports = {port("80", "8080"), port("80", "8081")};
            },
            R"({"80/tcp":{}})", "[]",
            R"({"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"},)"
            R"({"HostIp":"127.0.0.1","HostPort":"8081"}]},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "UnpublishedPortIsExposedAndBoundNowhere",
            [](RunOptions& o) {
                // Two unpublished entries stand among published ones. 9000/udp is exposed without
                // a binding even though any_free is set, and the host port "not read" appears
                // nowhere. 9000/tcp is listed twice, unpublished and then published at 19000: it
                // ends up with that one binding, so the hidden entry neither adds an empty one nor
                // suppresses the other.
                PortOption hidden = port("9000", "not read");
                hidden.publish = false;
                PortOption free = port("9000", "", "udp");
                free.any_free = true;
                free.publish = false;
                o.ports = {port("80", "8080"), hidden, free, port("9000", "19000")};
            },
            R"({"80/tcp":{},"9000/tcp":{},"9000/udp":{}})", "[]",
            R"({"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}],)"
            R"("9000/tcp":[{"HostIp":"127.0.0.1","HostPort":"19000"}]},"Mounts":[],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "NamedVolumes",
            [](RunOptions& o) {
                // An empty name is derived from the container and the path, "box" and
                // "/var/lib/data/" giving "box-var-lib-data". The slash at the end is dropped from
                // the name only; Target keeps the path as entered. The last member of each volume
                // becomes ReadOnly.
                o.volumes = {{VolumeOption::Kind::named, "", "/var/lib/data/", false},
                             {VolumeOption::Kind::named, "shared", "/cache", true}};
            },
            "{}", "[]",
            R"({"PortBindings":{},"Mounts":[)"
            R"({"Type":"volume","Source":"box-var-lib-data","Target":"/var/lib/data/","ReadOnly":false},)"
            R"({"Type":"volume","Source":"shared","Target":"/cache","ReadOnly":true}],"RestartPolicy":{"Name":"no"}})"),
        body_case(
            "HostFolderOnALocalEngine",
            [](RunOptions& o) {
                // A local engine shares this machine's view of the files, so Source is the folder
                // unchanged. The next case passes the same folder to the distribution, where it
                // gains the /mnt/host prefix.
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
                // Only the empty line is dropped. "C=" stays, as a variable with an empty value,
                // and "B=x=y" keeps its second equals sign as part of the value.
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

// The whole path goes into the name, not just its last part, with dashes for the slashes between
// parts. The slash before the container's name is dropped, as are those at either end of the path;
// a run of slashes counts as one, so "//a//b/" gives "a-b". A space becomes an underscore, while
// dots and dashes stay. For "é" only the validity of the result is asserted here; the exact name
// is in the cases below.
TEST(CreateBodyNames, VolumesAreNamedFromTheContainerAndTheWholePath) {
    EXPECT_EQ(volume_name_for("web", "/data"), "web-data");
    EXPECT_EQ(volume_name_for("/web", "/var/lib/my data/"), "web-var-lib-my_data");
    EXPECT_EQ(volume_name_for("0b6e-4f", "/srv/site.d"), "0b6e-4f-srv-site.d");
    EXPECT_EQ(volume_name_for("web", "//a//b/"), "web-a-b");
    EXPECT_TRUE(valid_volume_name(volume_name_for("web", "/d/é")));
}

// Volumes for one container and the names they must get. The whole list goes through create_body
// at once, because a name depends on the others in the list, which volume_name_for does not see.
struct NamesCase {
    const char* name;
    const char* container;
    std::vector<VolumeOption> volumes;
    // The Source of each volume mount, in order.
    std::vector<std::string> sources;
};

class VolumeNames : public ::testing::TestWithParam<NamesCase> {};

// Three separate demands on the names: that they are the expected ones, that no two are equal, and
// that the engine's rule accepts them. The last two hold even if someone writes a wrong name into
// the table.
TEST_P(VolumeNames, NoTwoPathsOfAContainerShareAVolume) {
    const NamesCase& c = GetParam();
    RunOptions options = with_image();
    options.volumes = c.volumes;
    const json::value body = json::parse(create_body(options, c.container, EngineSide::local, HostPaths::posix));
    std::vector<std::string> sources;
    // Bind mounts are skipped, since their Source is a folder and not a volume name. That is why
    // the last case has three volumes but two expected sources.
    for (const json::value& mount : body.at("HostConfig").at("Mounts").as_array())
        if (mount.at("Type").as_string() == "volume") sources.emplace_back(mount.at("Source").as_string());
    EXPECT_EQ(sources, c.sources);
    // A set drops duplicates, so the sizes match only if all the names differ.
    EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), sources.size());
    for (const std::string& source : sources) EXPECT_TRUE(valid_volume_name(source)) << source;
}

// Without a name the volume gets one derived from its target; with one, the given name is used.
VolumeOption named_at(std::string target, std::string name = {}) {
    return {VolumeOption::Kind::named, std::move(name), std::move(target), false};
}

// The first path to reach a name gets it bare, later ones a number from 2 up that skips names
// already taken. With container "w", /a gives w-a and /a-2 gives w-a-2; the second /a finds both
// taken and becomes w-a-3, and the second /a-2 becomes w-a-2-2. Names given by the user count as
// taken from the start, even when they come later in the list, so /data yields "web-data" to
// /cache and becomes web-data-2. An accented letter is two bytes in UTF-8 and gives two
// underscores, so é and è collide and need a number.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumeNames,
    ::testing::Values(
        NamesCase{"SameLastPart",
                  "gl",
                  {named_at("/etc/gitlab"), named_at("/var/opt/gitlab"), named_at("/var/log/gitlab")},
                  {"gl-etc-gitlab", "gl-var-opt-gitlab", "gl-var-log-gitlab"}},
        NamesCase{"PathsThatFlattenAlike",
                  "gl",
                  {named_at("/var/opt-gitlab"), named_at("/var/opt/gitlab"), named_at("/var/opt/gitlab/"),
                   named_at("/var/opt_gitlab")},
                  {"gl-var-opt-gitlab", "gl-var-opt-gitlab-2", "gl-var-opt-gitlab-3", "gl-var-opt_gitlab"}},
        NamesCase{"ANumberedNameTakenByAPath",
                  "w",
                  {named_at("/a"), named_at("/a-2"), named_at("/a"), named_at("/a-2")},
                  {"w-a", "w-a-2", "w-a-3", "w-a-2-2"}},
        NamesCase{"CharactersOutsideTheEnginesRule",
                  "/web",
                  {named_at("/var/lib/my data/"), named_at("/var/lib/my_data"), named_at("/d/\u00e9"),
                   named_at("/d/\u00e8")},
                  {"web-var-lib-my_data", "web-var-lib-my_data-2", "web-d-__", "web-d-__-2"}},
        NamesCase{"AGivenNameIsLeftToItsPath",
                  "web",
                  {named_at("/data"), named_at("/cache", "web-data"),
                   {VolumeOption::Kind::host_folder, "/tmp", "/tmp", false}},
                  {"web-data-2", "web-data"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Options and the fields that must be refused, in order. An empty list means that the options
// pass.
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
// No test creates this path, and the process id makes it unlikely that anything else has.
std::string missing_folder() { return "/nonexistent-vorlune-" + std::to_string(::getpid()); }

// The fields are compared as an ordered list, so a problem that is missing, extra or out of place
// fails the case. Ports are reported entry by entry, container port before host port, with entries
// numbered from 1. The texts need only be non-empty; HostFolders checks the wording for folders.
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

// Takes the bare field names and wraps them in FieldProblem with empty texts, which the test does
// not read. As in body_case, the return fills the struct by position.
CheckCase check_case(const char* name, auto change, std::vector<std::string> fields,
                     EngineSide engine = EngineSide::local, HostPaths paths = HostPaths::posix) {
    RunOptions options = with_image();
    change(options);
    std::vector<FieldProblem> problems;
    for (auto& f : fields) problems.push_back({std::move(f), {}});
    return {name, options, engine, paths, problems};
}

// The default target is a valid container path, so a refusal can only come from the source.
VolumeOption folder(std::string source, std::string target = "/x") {
    return {VolumeOption::Kind::host_folder, std::move(source), std::move(target), false};
}

// The cases without a name show that an empty one passes; a name of one letter, or one with a
// leading slash, does not. An existing folder is still refused when the engine is remote, as it
// could not see it, and when Windows paths are expected but the folder is written the POSIX way.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldChecks,
    ::testing::Values(
        check_case("NothingToRefuse",
                   [](RunOptions& o) {
                       o.name = "web.1_a-b";
                       // The lowest and the highest valid port number; PortNumbers tries 0 and
                       // 65536, just outside.
                       o.ports = {port("1", "65535"), port("53", "53", "udp")};
                       o.volumes = {{VolumeOption::Kind::named, "", "/data", false}, folder(existing_folder())};
                       // An empty line is no problem, in line with create_body leaving it out, and
                       // a value may itself be an equals sign.
                       o.env = {"_A1=x", "", "b=="};
                   },
                   {}),
        check_case("PortNumbers",
                   [](RunOptions& o) {
                       // "+80" and " 80" would get through the C library's number parsers, which
                       // skip spaces and accept a sign, and "8o" would be read as 8; the check
                       // must refuse all three. A leading zero is allowed: "080" is not among the
                       // expected fields, so entry 4 is refused for its host port 99999 alone.
                       o.ports = {port("0", "65536"), port("", "+80"), port("8o", " 80"), port("080", "99999")};
                   },
                   {"port 1: container port", "port 1: host port", "port 2: container port", "port 2: host port",
                    "port 3: container port", "port 3: host port", "port 4: host port"}),
        check_case("UnpublishedHostPortIsNotRead",
                   [](RunOptions& o) {
                       // An empty host port would be refused if it were read. It passes because an
                       // unpublished port gets no binding.
                       PortOption p = port("80", "");
                       p.publish = false;
                       o.ports = {p};
                   },
                   {}),
        check_case("AnyFreeHostPortIsNotRead",
                   [](RunOptions& o) {
                       // Here the port is published, but the engine picks the number, so the empty
                       // host port has no effect and must not block the user.
                       PortOption p = port("80", "");
                       p.any_free = true;
                       o.ports = {p};
                   },
                   {}),
        check_case("Protocol",
                   [](RunOptions& o) {
                       // Only lower-case names pass: "TCP" is refused just as "sctp" is.
                       o.ports = {port("80", "80", "sctp"), port("80", "80", "TCP")};
                   },
                   {"port 1: protocol", "port 2: protocol"}),
        check_case("ContainerPaths",
                   [](RunOptions& o) {
                       // A target must be absolute and below the root, so a relative path, "/"
                       // itself and an empty path are each refused.
                       o.volumes = {{VolumeOption::Kind::named, "", "data", false},
                                    {VolumeOption::Kind::named, "", "/", false},
                                    {VolumeOption::Kind::named, "", "", false}};
                   },
                   {"volume 1: container path", "volume 2: container path", "volume 3: container path"}),
        check_case("VolumeNames",
                   [](RunOptions& o) {
                       // A name may not begin with a dash, contain a slash or be a single
                       // character. The fourth shows that underscores, dots, dashes and digits are
                       // fine after the first character.
                       o.volumes = {{VolumeOption::Kind::named, "-x", "/a", false},
                                    {VolumeOption::Kind::named, "a/b", "/b", false},
                                    {VolumeOption::Kind::named, "x", "/c", false},
                                    {VolumeOption::Kind::named, "ok_1.2-3", "/d", false}};
                   },
                   {"volume 1: volume name", "volume 2: volume name", "volume 3: volume name"}),
        check_case("HostFolders",
                   [](RunOptions& o) {
                       // One problem for each folder, whether relative, absent or empty. That the
                       // three share the target /x is not reported.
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

// ASCII letters, digits and underscores, not starting with a digit and not empty. "Ä" is refused
// although it is a letter.
TEST(VariableNames, FollowTheShellsRule) {
    for (const char* good : {"A", "_", "a_1", "PATH", "_9"}) EXPECT_TRUE(valid_variable_name(good)) << good;
    for (const char* bad : {"", "1", "9A", "A-B", "A.B", "A B", "Ä"}) EXPECT_FALSE(valid_variable_name(bad)) << bad;
}

// Host folders go under /mnt/host for the bootstrap's daemon alone, which the
// app reaches at its socket; an engine of the user's own on 2375 sees them as
// they are.
TEST(EngineSide, OnlyTheDistributionsSocketIsTheDistribution) {
    // The distribution is known by its exact socket path; the usual Docker socket is a plain local
    // engine. Loopback over tcp is local by number or by name, but ssh is remote even to
    // 127.0.0.1. The side matters because it decides whether host folders are refused, mapped or
    // passed through.
    const std::pair<const char*, EngineSide> rows[] = {
        {"unix:///run/vorlune/docker.sock", EngineSide::distribution},
        {"tcp://127.0.0.1:2375", EngineSide::local},
        {"tcp://localhost:2375", EngineSide::local},
        {"unix:///var/run/docker.sock", EngineSide::local},
        {"ssh://u@127.0.0.1", EngineSide::remote},
        {"tcp://192.0.2.1:2375", EngineSide::remote},
    };
    for (const auto& [address, side] : rows)
        EXPECT_EQ(engine_side(DockerClient(parse_docker_host(address))), side) << address;
}

TEST(EngineFolders, AreWhereTheDistributionSeesThem) {
    struct Row {
        const char* folder;
        EngineSide engine;
        HostPaths paths;
        const char* expected;
    };
    // Row is spelled out in each element because a range-for over a braced list has to deduce one
    // element type from it.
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

// Follows the defaults from the image's declarations to the create body. Ports, volumes and
// variables must keep the order of the image, as the assertions go by index.
TEST(DefaultOptions, PublishEachExposedPortOnLoopbackAndNameEachVolume) {
    ImageInspect image;
    image.exposed_ports = {"53/udp", "8080/tcp"};
    image.volumes = {"/data", "/var/log"};
    image.env = {"PATH=/bin", "MODE=prod"};
    const RunOptions options = default_run_options("web:1", image);
    EXPECT_EQ(options.image, "web:1");
    EXPECT_TRUE(options.name.empty());
    ASSERT_EQ(options.ports.size(), 2u);
    // The host port is still filled in with 53 while any_free is set. create_body ignores the
    // number in that state, but the comparison of the whole PortOption does not.
    PortOption dns = port("53", "53", "udp");
    dns.any_free = true;
    EXPECT_EQ(options.ports[0], dns);
    EXPECT_EQ(options.ports[1], port("8080", "8080"));
    EXPECT_FALSE(options.ports[1].all_interfaces);
    EXPECT_FALSE(options.ports[1].any_free);
    ASSERT_EQ(options.volumes.size(), 2u);
    // The volume name stays empty at this stage, since the container has no name yet; it is
    // derived when the body is made.
    EXPECT_EQ(options.volumes[1], (VolumeOption{VolumeOption::Kind::named, "", "/var/log", false}));
    EXPECT_EQ(options.env, image.env);
    EXPECT_EQ(options.restart, RestartPolicy::no);
    // What they make, named from the container.
    const json::value body = json::parse(create_body(options, "web", EngineSide::local, HostPaths::posix));
    EXPECT_EQ(body.at("HostConfig").at("Mounts").at(0).at("Source"), json::value("web-data"));
    EXPECT_EQ(body.at("HostConfig").at("Mounts").at(1).at("Source"), json::value("web-var-log"));
    // The defaults must be acceptable without any edit, including the empty container name.
    EXPECT_TRUE(check_run_options(options, EngineSide::local, HostPaths::posix).empty());
}

// A declared port below 1024 or of a well-known service is published under
// any free number; the rest under their own.
TEST(DefaultOptions, DeclaredPortsOfServicesTakeAnyFreeNumber) {
    struct Row {
        const char* declared;
        bool any_free;
    };
    // 1023 and 1024 lie on either side of the limit, and 5433 and 9051 sit next to service ports
    // to show that only the exact numbers count. Keep this list at 32 rows or fewer: ports past
    // the 32nd are not bound, and the lookup of their binding below would throw.
    const std::vector<Row> rows = {
        {"22/tcp", true},     {"25/tcp", true},    {"53/udp", true},    {"53/tcp", true},    {"80/tcp", true},
        {"443/tcp", true},    {"1/tcp", true},     {"1023/tcp", true},  {"1024/tcp", false}, {"3306/tcp", true},
        {"5432/tcp", true},   {"6379/tcp", true},  {"9050/tcp", true},  {"27017/tcp", true}, {"11211/udp", true},
        {"5672/tcp", true},   {"9200/tcp", true},  {"2375/tcp", true},  {"2376/tcp", true},  {"3000/tcp", false},
        {"5433/tcp", false},  {"8080/tcp", false}, {"9051/tcp", false}, {"65535/tcp", false},
    };
    ImageInspect image;
    for (const Row& r : rows) image.exposed_ports.push_back(r.declared);
    const RunOptions options = default_run_options("web:1", image);
    ASSERT_EQ(options.ports.size(), rows.size());
    EXPECT_TRUE(check_run_options(options, EngineSide::local, HostPaths::posix).empty());
    const json::value bindings =
        json::parse(create_body(options, "web", EngineSide::local, HostPaths::posix)).at("HostConfig").at("PortBindings");
    // Relies on default_run_options keeping the declared order, so that ports[i] belongs to
    // rows[i].
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string declared = rows[i].declared;
        // The part before the slash, "53" from "53/udp". The bindings are looked up by the full
        // text, which keeps 53/udp and 53/tcp apart.
        const std::string number = declared.substr(0, declared.find('/'));
        EXPECT_EQ(options.ports[i].any_free, rows[i].any_free) << declared;
        EXPECT_FALSE(options.ports[i].all_interfaces) << declared;
        // Boost.JSON turns a list of pairs that begin with a string into an object. A service port
        // such as 22/tcp expects an empty HostPort and 1024/tcp expects "1024", both on loopback.
        const json::value expected = {{"HostIp", "127.0.0.1"}, {"HostPort", rows[i].any_free ? "" : number}};
        EXPECT_EQ(bindings.at(declared), json::array({expected})) << declared;
    }
}

// 31, 32 and 33 surround the limit; 40 and 200 show that it does not move with the number
// declared. Ports beyond it stay in the options and in ExposedPorts and lack only a binding.
TEST(DefaultOptions, AtMost32DeclaredPortsArePublished) {
    for (const int declared : {31, 32, 33, 40, 200}) {
        ImageInspect image;
        for (int i = 0; i < declared; ++i) image.exposed_ports.push_back(std::to_string(20000 + i) + "/tcp");
        const RunOptions options = default_run_options("web:1", image);
        ASSERT_EQ(options.ports.size(), static_cast<std::size_t>(declared));
        EXPECT_TRUE(check_run_options(options, EngineSide::local, HostPaths::posix).empty());
        const json::value body = json::parse(create_body(options, "web", EngineSide::local, HostPaths::posix));
        // Every declared port stays declared; the first 32 are bound.
        EXPECT_EQ(body.at("ExposedPorts").as_object().size(), static_cast<std::size_t>(declared));
        // With 33 declared ports, 20000 to 20031 have a key here and 20032 has none. The loop
        // checks which ones are bound, since the size alone would also fit a different set of 32.
        const json::object& bindings = body.at("HostConfig").at("PortBindings").as_object();
        EXPECT_EQ(bindings.size(), static_cast<std::size_t>(std::min(declared, 32))) << declared;
        for (int i = 0; i < declared; ++i)
            EXPECT_EQ(bindings.contains(std::to_string(20000 + i) + "/tcp"), i < 32) << declared << " " << i;
    }
}

// Folders, links and a file in a temporary folder of their own.
class HostFolders : public ::testing::Test {
protected:
    // Builds a small tree with links that lead to a folder, through another link, out to system
    // folders, to nothing and to a file. A failing step asserts or throws, so no test runs on half
    // a tree.
    void SetUp() override {
        // mkdtemp replaces the six X's in place, which is why the path is a mutable string.
        std::string made = (std::filesystem::temp_directory_path() / "vorlune-folders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(made.data()), nullptr);
        // Stored only once the folder exists, so that TearDown has nothing to remove if mkdtemp
        // failed.
        made_ = made;
        // As the system resolves it, apart from the code under test.
        char real[PATH_MAX];
        // The temporary folder may itself lie behind a link. Expected paths are built from the
        // resolved form, as that is what with_resolved_folders returns.
        ASSERT_NE(::realpath(made.c_str(), real), nullptr);
        root_ = real;
        namespace fs = std::filesystem;
        fs::create_directories(root_ + "/data/sub");
        std::ofstream(root_ + "/file") << "x";
        fs::create_directory_symlink(root_ + "/data", root_ + "/link");
        // A relative target is read from the folder that holds the link, so this goes through
        // `link` and ends at data/sub: two links to follow for one folder.
        fs::create_directory_symlink("link/sub", root_ + "/chain");
        fs::create_directory_symlink("/", root_ + "/top");
        // /proc/self is itself a link to a folder named after the process, so the resolved path
        // differs from run to run.
        fs::create_directory_symlink("/proc/self", root_ + "/proc");
        fs::create_directory_symlink("/dev", root_ + "/dev");
        fs::create_directory_symlink("/sys/kernel", root_ + "/sys");
        fs::create_directory_symlink("/var/run", root_ + "/run");
        // Creating a link does not require its target, and "gone" is never made.
        fs::create_directory_symlink(root_ + "/gone", root_ + "/dangling");
        fs::create_symlink(root_ + "/file", root_ + "/file_link");
    }
    // remove_all deletes links without following them, so those to /, /dev and /proc/self cost
    // nothing outside the temporary folder. The error_code overload reports a failure there
    // instead of throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        if (!made_.empty()) std::filesystem::remove_all(made_, ec);
    }

    // The folder is the only volume, so it is mount 0 in the body and "volume 1" in a problem's
    // field.
    static RunOptions with_folder(const std::string& folder) {
        RunOptions options = with_image();
        options.volumes = {{VolumeOption::Kind::host_folder, folder, "/x", false}};
        return options;
    }

    // The path as mkdtemp made it, used for the removal.
    std::string made_;
    // The same folder with links resolved, used for building inputs and expected paths.
    std::string root_;
};

// Goes through the steps in order: check, resolve, check again, create. The folder must pass both
// before and after it is resolved. Resolving has to come before mapping because a link's target is
// a path of this machine, which the engine sees only under /mnt/host.
TEST_F(HostFolders, AreResolvedHereBeforeTheyAreMapped) {
    struct Row {
        std::string folder;
        EngineSide engine;
        std::string mounted;
    };
    // Links are followed before ".." is applied: chain leads to data/sub, so chain/.. is data,
    // whereas trimming the text would give the root of the tree. Likewise
    // data/sub/../../link/./sub climbs back to that root, follows link to data and ends at
    // data/sub. "/.." is "/" and so maps to /mnt/host itself.
    const std::vector<Row> rows = {
        {root_ + "/link", EngineSide::distribution, "/mnt/host" + root_ + "/data"},
        {root_ + "/link/", EngineSide::distribution, "/mnt/host" + root_ + "/data"},
        {root_ + "/chain", EngineSide::distribution, "/mnt/host" + root_ + "/data/sub"},
        {root_ + "/data/sub/../../link/./sub", EngineSide::distribution, "/mnt/host" + root_ + "/data/sub"},
        {root_ + "/top", EngineSide::distribution, "/mnt/host"},
        {"/..", EngineSide::distribution, "/mnt/host"},
        {root_ + "/link", EngineSide::local, root_ + "/data"},
        {root_ + "/chain/..", EngineSide::local, root_ + "/data"},
        // A local engine sees this machine's /proc as it is.
        {"/proc/self/..", EngineSide::local, "/proc"},
    };
    for (const Row& r : rows) {
        const RunOptions options = with_folder(r.folder);
        const RunOptions resolved = with_resolved_folders(options, r.engine, HostPaths::posix);
        EXPECT_TRUE(check_run_options(options, r.engine, HostPaths::posix).empty()) << r.folder;
        EXPECT_TRUE(check_run_options(resolved, r.engine, HostPaths::posix).empty()) << r.folder;
        const json::value body = json::parse(create_body(resolved, "web", r.engine, HostPaths::posix));
        EXPECT_EQ(body.at("HostConfig").at("Mounts").at(0).at("Source"), json::value(r.mounted.c_str())) << r.folder;
    }
    // Only host folders are touched, and none for a remote engine.
    RunOptions mixed = with_folder(root_ + "/link");
    // A named volume whose name is spelled like the link. It must come back unchanged, which shows
    // that the kind decides and not the text.
    mixed.volumes.push_back({VolumeOption::Kind::named, root_ + "/link", "/y", false});
    const RunOptions resolved = with_resolved_folders(mixed, EngineSide::local, HostPaths::posix);
    EXPECT_EQ(resolved.volumes[0].source, root_ + "/data");
    EXPECT_EQ(resolved.volumes[1], mixed.volumes[1]);
    // For a remote engine the options come back equal, host folder included, as a path of this
    // machine means nothing there.
    EXPECT_EQ(with_resolved_folders(mixed, EngineSide::remote, HostPaths::posix), mixed);
}

// The engine decides part of this: the links into /proc and /run are refused for the distribution
// but pass for a local engine. A missing folder, or a file in place of one, is refused on either
// side.
TEST_F(HostFolders, ThoseTheEngineCannotMountAreRefusedWithTheReason) {
    struct Row {
        std::string folder;
        EngineSide engine;
        std::string reason;  // empty: not refused
    };
    // A reason that starts with a comma leaves out the resolved path before it, as for /proc/self,
    // whose target changes with the process. The rows that resolve to /run expect /var/run to be a
    // link to it, as on current Linux systems. /tmp/../run/. shows that the resolved path is
    // judged and not the text entered.
    const std::vector<Row> rows = {
        {root_ + "/proc", EngineSide::distribution, ", under /proc, which is hidden from the engine"},
        {"/proc", EngineSide::distribution, "resolves to /proc, under /proc, which is hidden from the engine"},
        {root_ + "/dev", EngineSide::distribution, "resolves to /dev, under /dev, which is hidden from the engine"},
        {root_ + "/sys", EngineSide::distribution, ", under /sys, which is hidden from the engine"},
        {root_ + "/run", EngineSide::distribution, "resolves to /run, under /run, which is hidden from the engine"},
        {"/var/run/", EngineSide::distribution, "resolves to /run, under /run, which is hidden from the engine"},
        {"/tmp/../run/.", EngineSide::distribution, "resolves to /run, under /run, which is hidden from the engine"},
        {root_ + "/dangling", EngineSide::distribution, "no such folder"},
        {root_ + "/file", EngineSide::distribution, "no such folder"},
        {root_ + "/file_link", EngineSide::local, "no such folder"},
        {root_ + "/proc", EngineSide::local, ""},
        {root_ + "/run", EngineSide::local, ""},
        {root_ + "/data", EngineSide::distribution, ""},
    };
    for (const Row& r : rows) {
        const std::vector<FieldProblem> problems = check_run_options(with_folder(r.folder), r.engine, HostPaths::posix);
        if (r.reason.empty()) {
            // The message after << is evaluated only when the expectation fails, that is when
            // there is a problem, so front() is not called on an empty vector.
            EXPECT_TRUE(problems.empty()) << r.folder << ": " << problems.front().text;
            continue;
        }
        // An ASSERT, because the lines below index the first problem.
        ASSERT_EQ(problems.size(), 1u) << r.folder;
        EXPECT_EQ(problems[0].field, "volume 1: host folder") << r.folder;
        // Compares the end only, so the part that varies between runs can be left out of a row.
        // The next check pins down the beginning: either the whole text is "no such folder" or it
        // names an absolute resolved path.
        EXPECT_TRUE(problems[0].text.ends_with(r.reason)) << r.folder << ": " << problems[0].text;
        EXPECT_TRUE(problems[0].text == "no such folder" || problems[0].text.starts_with("resolves to /"))
            << problems[0].text;
    }
}

}  // namespace
}  // namespace vorlune
