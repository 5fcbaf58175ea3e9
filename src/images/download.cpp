/*
 * Pulls one image by reading the daemon's stream of records and turning them into progress
 * messages. download_image feeds each record to PullProgress, which keeps the sums over the
 * layers, and PullMeter samples those sums into two RateWindows to work out rate and time left.
 * Messages gather in a batch that is sent when no record is ready, so the task sends before it
 * waits. All of this state belongs to a single pull and lives in the coroutine's frame.
 */
#include "images/download.h"

#include "messages/runtime.h"

#include <algorithm>
#include <limits>

namespace vorlune {
namespace {

// The comparison is made in 128 bits, so a sum beyond either limit becomes that limit and does not
// wrap round.
std::int64_t clamp_to_64(__int128 value) {
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp<__int128>(value, low, high));
}

PhaseDetails phase_details(Progress amounts, double rate, bool sizes_known, std::size_t done, std::size_t layers) {
    PhaseDetails details{amounts.current, amounts.total, rate, std::nullopt, done, layers};
    // Without every size the total is still growing, and a rate of 0 would divide by zero, so the
    // time left stays empty. With 100 in total, 40 done and a rate of 20 it is 3 seconds; a
    // current above the total gives 0.
    if (sizes_known && rate > 0)
        details.seconds_left = std::max(0.0, (static_cast<double>(amounts.total) - amounts.current) / rate);
    return details;
}

}  // namespace

CreateImageOptions pull_options(std::string_view image_name) {
    CreateImageOptions options;
    // The digest is looked for first because it holds a colon of its own: "app:1.0@sha256:ab"
    // gives from_image "app:1.0" and tag "sha256:ab".
    const auto at = image_name.find('@');
    if (at != std::string_view::npos) {
        options.from_image = image_name.substr(0, at);
        options.tag = image_name.substr(at + 1);
        return options;
    }
    // A colon after the last slash starts a tag; one before it is a registry port.
    const auto slash = image_name.rfind('/');
    const auto colon = image_name.rfind(':');
    // In "localhost:5000/app" the last colon stands before the slash, so the whole name is kept
    // and the tag is "latest"; "localhost:5000/app:2" splits into "localhost:5000/app" and "2".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        options.from_image = image_name.substr(0, colon);
        options.tag = image_name.substr(colon + 1);
    } else {
        options.from_image = image_name;
        options.tag = "latest";
    }
    return options;
}

std::optional<std::string> refused_reference(std::string_view image_name) {
    // An empty name is not refused here; download_image returns before asking. The test also keeps
    // back() from reading an empty view.
    if (image_name.empty()) return std::nullopt;
    const char last = image_name.back();
    if (last != ':' && last != '@') return std::nullopt;
    std::string why = "\"";
    why += image_name;
    if (last == '@')
        why += "\" has no digest after \"@\"";
    else if (const auto at = image_name.rfind('@'); at != std::string_view::npos)
        // As in "@sha256:": that colon ends the digest's algorithm, not a name.
        why += "\" has no digest after \"" + std::string(image_name.substr(at)) + "\"";
    else
        why += "\" has no tag after \":\"";
    return why;
}

Progress PullProgress::Phase::clamped() const { return {clamp_to_64(current), clamp_to_64(total)}; }

// Takes out what the layer counted before and adds what it counts now, so before must be exactly
// the state last added. The casts make the subtractions run in 128 bits. A layer going from 30 to
// 50 bytes adds 20 to current.
void PullProgress::Phase::change(const LayerPhase& before, const LayerPhase& after) {
    current += static_cast<__int128>(after.value.current) - before.value.current;
    total += static_cast<__int128>(after.value.total) - before.value.total;
    done = done - before.done + after.done;
    unknown = unknown - !before.size_known() + !after.size_known();
}

bool PullProgress::apply(const CreateImageInfo& record) {
    if (!record.id || !record.status) return false;
    const std::string& status = *record.status;
    if (status.starts_with("Pulling from ")) return true;
    auto entry = layers_.find(std::string_view(*record.id));
    if (entry == layers_.end()) {
        // A new layer has no known size in either phase. It must be counted as unknown here,
        // because change subtracts that state when the first size arrives.
        entry = layers_.emplace(*record.id, Layer{}).first;
        ++download_.unknown;
        ++extract_.unknown;
    }
    Layer& layer = entry->second;
    // A copy, not a reference: change needs the old state after the branches below have altered
    // the layer.
    const Layer before = layer;
    Progress value;
    if (record.progress_detail) {
        value.current = record.progress_detail->current.value_or(0);
        value.total = record.progress_detail->total.value_or(0);
    }
    auto complete_download = [&] {
        // The last "Downloading" record may stop short of the total, so current is raised to it:
        // 90 of 100 becomes 100 of 100. A layer never listed as downloading has no amounts to fill
        // in.
        if (layer.download.listed) layer.download.value.current = layer.download.value.total;
        layer.download.done = true;
    };
    if (status == "Extracting") {
        layer.extract.value = value;
        layer.extract.listed = true;
        // The daemon sends only the latest state of a busy layer, so its
        // "Download complete" can be skipped; a layer that is extracting or
        // done has been downloaded in full.
        complete_download();
    } else if (status == "Downloading") {
        layer.download.value = value;
        layer.download.listed = true;
    } else if (status == "Download complete") {
        complete_download();
    } else if (status == "Pull complete") {
        complete_download();
        layer.extract.done = true;
    } else if (status == "Already exists") {
        // Only the flags are set: a layer that was already there adds no bytes to the sums but
        // counts as done in both phases.
        layer.download.done = true;
        layer.extract.done = true;
    }
    download_.change(before.download, layer.download);
    extract_.change(before.extract, layer.extract);
    return true;
}

// Samples must come in time order. With one each second from 0 to 4, adding the last drops the
// sample at 0, since the one at 1 is already 3 seconds old. Two samples always stay, so a rate can
// still be given after a long pause.
void RateWindow::add(Clock::time_point at, std::int64_t current) {
    samples_.emplace_back(at, current);
    // Keep one sample at least `span` old as the window's start.
    while (samples_.size() > 2 && samples_[1].first <= at - span) samples_.pop_front();
}

double RateWindow::rate() const {
    if (samples_.size() < 2) return 0;
    const auto& [from_time, from] = samples_.front();
    const auto& [to_time, to] = samples_.back();
    const double seconds = std::chrono::duration<double>(to_time - from_time).count();
    // Two samples taken at the same instant would divide by zero.
    if (seconds <= 0) return 0;
    return std::max(0.0, (static_cast<double>(to) - static_cast<double>(from)) / seconds);
}

std::optional<PullDetails> PullMeter::take(const PullProgress& progress, bool force) {
    const auto now = clock_();
    // A call held back here leaves last_ and the windows untouched, so samples lie at least
    // `interval` apart unless forced.
    if (!force && last_ && now - *last_ < interval) return std::nullopt;
    last_ = now;
    const Progress download = progress.download();
    const Progress extract = progress.extract();
    download_.add(now, download.current);
    extract_.add(now, extract.current);
    return PullDetails{phase_details(download, download_.rate(), progress.download_sizes_known(), progress.downloaded(),
                                     progress.layers()),
                       phase_details(extract, extract_.rate(), progress.extract_sizes_known(), progress.extracted(),
                                     progress.layers())};
}

boost::asio::awaitable<void> download_image(DockerClient docker, MessageSender sender, std::string image_name) {
    if (image_name.empty()) co_return;
    if (auto why = refused_reference(image_name)) {
        report_failure("image name refused", *why);
        co_return;
    }
    PullStream stream = docker.create_image(pull_options(image_name));
    PullProgress progress;
    PullMeter meter;
    // applied remembers that any record of the pull counted, and decides on the final details;
    // batch_applied covers only the records since the last hand-over, so that no details are made
    // when nothing changed.
    bool applied = false;
    // The messages of the records read so far, handed over together before
    // the task waits for more: a read brings hundreds of records.
    std::vector<Message> batch;
    bool batch_applied = false;
    auto hand_over = [&] {
        if (batch_applied) {
            if (auto details = meter.take(progress)) batch.emplace_back(std::move(*details));
            batch_applied = false;
        }
        (void)sender.send_all(batch);
    };
    CreateImageInfo record;
    try {
        for (;;) {
            // Records already read are taken without suspending; only when none is left does the
            // task send its batch and wait.
            if (!stream.take_ready(record)) {
                hand_over();
                std::optional<CreateImageInfo> next = co_await stream.next();
                if (!next) break;
                record = std::move(*next);
            }
            // The daemon reports a failed pull inside the stream, as a record
            // with no id; it would otherwise pass unseen.
            if (record.error && !record.id) report_failure("image pull failed", *record.error);
            // A record that apply drops, such as an error without an id, makes no progress
            // messages.
            if (!progress.apply(record)) continue;
            applied = batch_applied = true;
            batch.emplace_back(DownloadProgress{progress.download()});
            batch.emplace_back(ExtractProgress{progress.extract()});
        }
        // The last amounts, which the time limit may have held back.
        if (applied) batch.emplace_back(*meter.take(progress, true));
        (void)sender.send_all(batch);
    } catch (const std::exception& e) {
        (void)sender.send_all(batch);
        report_unexpected(e.what());
    }
}

}  // namespace vorlune
