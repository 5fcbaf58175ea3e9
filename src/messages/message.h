// What background tasks send to the user interface.
#pragma once

#include "docker/client.h"
#include "docker/log_frames.h"
#include "docker/types.h"
#include "registry/card.h"
#include "messages/channel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlune {

struct Progress {
    std::int64_t current = 0;
    std::int64_t total = 0;
    bool operator==(const Progress&) const = default;
};

struct Oauth2Metadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    bool operator==(const Oauth2Metadata&) const = default;
};

struct DownloadProgress {
    Progress progress;
};
struct ExtractProgress {
    Progress progress;
};
struct ImageList {
    std::vector<ImageSummary> images;
};
struct ContainerList {
    std::vector<ContainerSummary> containers;
};
struct OauthMetadata {
    Oauth2Metadata metadata;
};
struct DockerConnected {
    DockerClient client;
};
// A line for the window's status line: a failure, as written on standard
// error, a progress line of the bootstrap, or the reason the bootstrap is
// still waiting for the daemon (written on standard error, but progress: it
// goes once connected). Control characters are escaped.
struct StatusLine {
    enum class Kind { Progress, Failure, Waiting };
    Kind kind = Kind::Failure;
    std::string text;
    std::chrono::system_clock::time_point time;
};

// What the Store shows under one bar: bytes so far and in all, bytes per
// second lately, seconds left (absent while a layer's size is unknown or
// nothing moves), and layers done of those named.
struct PhaseDetails {
    std::int64_t current = 0;
    std::int64_t total = 0;
    double rate = 0;
    std::optional<double> seconds_left;
    std::size_t layers_done = 0;
    std::size_t layers = 0;
    bool operator==(const PhaseDetails&) const = default;
};
struct PullDetails {
    PhaseDetails download;
    PhaseDetails extract;
};

// An image's own settings, which "Run…" starts its form from.
struct RunDefaults {
    std::string image;
    // Empty when the image could not be inspected.
    std::optional<ImageInspect> inspected;
};
// How far a "Run…" of `image` has come, for its form.
struct RunReport {
    enum class Stage { waiting, started, failed };
    Stage stage = Stage::failed;
    std::string image;
    std::string text;
    // Once started: the link to open, when asked for.
    std::string open_target;
};

// Lines of one log view's stream, handed over a batch at a time, and what
// the stream is doing now.
struct LogBatch {
    std::uint64_t view = 0;
    std::vector<LogLine> lines;
    std::string state;  // "following", "resuming in 250 ms: …", "ended: …"; empty: unchanged
    bool ended = false;
    std::uint64_t skipped = 0;  // lines dropped before this batch, the view being behind
};

// Answers to the Store's queries, each naming the query it answers; a
// failure is one line, shown in place.
struct StoreSearchAnswer {
    std::uint64_t query = 0;
    std::string text;
    std::vector<ImageSearchResult> results;
    std::string failure;
};
// A repository's tags or a registry's repositories, in the registry's order.
struct StoreNamesAnswer {
    std::uint64_t query = 0;
    std::vector<std::string> names;
    bool truncated = false;
    std::string failure;
};
struct StoreCardAnswer {
    std::uint64_t query = 0;
    std::optional<registry::ImageCard> card;
    std::string failure;
};

// A message kept on the heap. The large ones are seldom sent; boxed,
// they leave every message as small as a list's vector. A pull sends two
// small ones per record, and they pile up while frames wait.
template <class T>
class Boxed {
public:
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : Boxed(*other) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed other) noexcept {
        value_.swap(other.value_);
        return *this;
    }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

private:
    std::unique_ptr<T> value_;
};

using Message =
    std::variant<DownloadProgress, ExtractProgress, ImageList, ContainerList, Boxed<OauthMetadata>, DockerConnected,
                 Boxed<StatusLine>, Boxed<PullDetails>, Boxed<RunDefaults>, Boxed<RunReport>, Boxed<LogBatch>,
                 Boxed<StoreSearchAnswer>, Boxed<StoreNamesAnswer>, Boxed<StoreCardAnswer>>;

using MessageSender = Sender<Message>;
using MessageReceiver = Receiver<Message>;

}  // namespace vorlune
