// Pulls an image and reports download and extract progress summed over its
// layers, with the amounts, rate and time left of each phase.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlune {

// The reference as the daemon wants it: a tag after the last "/" or a digest
// goes into `tag`; a name with neither gets "latest".
CreateImageOptions pull_options(std::string_view image_name);

// Why a typed name cannot be pulled, or empty when it can. A name ending in
// ":" or "@" would send an empty tag, which pulls every tag.
std::optional<std::string> refused_reference(std::string_view image_name);

// The layers of one pull, fed record by record. The sums are kept as running
// totals wide enough never to overflow, so a record costs the same whatever
// the number of layers; they are limited to 64 bits only when read.
class PullProgress {
public:
    // Applies one record; false when it has no id or no status and is dropped.
    bool apply(const CreateImageInfo& record);
    Progress download() const { return download_.clamped(); }
    Progress extract() const { return extract_.clamped(); }

    // Layers named so far ("Pulling from" names the tag, not a layer), those
    // done with each phase, and whether every layer's size of each phase is
    // known (a layer done with a phase counts as known).
    std::size_t layers() const { return layers_.size(); }
    std::size_t downloaded() const { return download_.done; }
    std::size_t extracted() const { return extract_.done; }
    bool download_sizes_known() const { return download_.unknown == 0; }
    bool extract_sizes_known() const { return extract_.unknown == 0; }

private:
    struct LayerPhase {
        Progress value;
        bool listed = false;  // has an entry in this phase's table
        bool done = false;
        bool size_known() const { return done || (listed && value.total > 0); }
    };
    struct Layer {
        LayerPhase download;
        LayerPhase extract;
    };
    struct Phase {
        __int128 current = 0;
        __int128 total = 0;
        std::size_t done = 0;
        std::size_t unknown = 0;
        Progress clamped() const;
        // Moves the sums and counts from `before` to `after` of one layer.
        void change(const LayerPhase& before, const LayerPhase& after);
    };
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };

    std::unordered_map<std::string, Layer, IdHash, std::equal_to<>> layers_;
    Phase download_;
    Phase extract_;
};

// Rate over the last few seconds and time left of one phase, fed with the
// amounts at chosen moments.
class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration span = std::chrono::seconds(3);

    void add(Clock::time_point at, std::int64_t current);
    // Bytes per second from the last sample at least `span` old (or the
    // oldest one) to the newest; 0 until two samples lie apart.
    double rate() const;

private:
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// Turns the progress of a pull into the details the Store shows, at most
// once per `interval`. The clock is a parameter so that recorded streams
// can be replayed.
class PullMeter {
public:
    static constexpr std::chrono::milliseconds interval{100};

    explicit PullMeter(std::function<RateWindow::Clock::time_point()> clock = RateWindow::Clock::now)
        : clock_(std::move(clock)) {}

    // The details when `interval` has passed since the last ones (or none
    // were given yet), or when `force` is set.
    std::optional<PullDetails> take(const PullProgress& progress, bool force = false);

private:
    std::function<RateWindow::Clock::time_point()> clock_;
    std::optional<RateWindow::Clock::time_point> last_;
    RateWindow download_;
    RateWindow extract_;
};

boost::asio::awaitable<void> download_image(DockerClient docker, MessageSender sender, std::string image_name);

}  // namespace vorlune
