#include "images/download.h"

#include "shell/runtime.h"

#include <limits>

namespace vorlune {
namespace {

// The daemon's numbers are not checked: a sum stops at the limits instead of overflowing.
std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

CreateImageOptions pull_options(std::string_view image_name) {
    CreateImageOptions options;
    const auto at = image_name.find('@');
    if (at != std::string_view::npos) {
        options.from_image = image_name.substr(0, at);
        options.tag = image_name.substr(at + 1);
        return options;
    }
    // A colon after the last slash starts a tag; one before it is a registry port.
    const auto slash = image_name.rfind('/');
    const auto colon = image_name.rfind(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        options.from_image = image_name.substr(0, colon);
        options.tag = image_name.substr(colon + 1);
    } else {
        options.from_image = image_name;
        options.tag = "latest";
    }
    return options;
}

bool PullProgress::apply(const CreateImageInfo& record) {
    if (!record.id || !record.status) return false;
    Progress value;
    if (record.progress_detail) {
        value.current = record.progress_detail->current.value_or(0);
        value.total = record.progress_detail->total.value_or(0);
    }
    const std::string& status = *record.status;
    auto complete_download = [&] {
        if (auto entry = download_.find(*record.id); entry != download_.end())
            entry->second.current = entry->second.total;
    };
    if (status == "Extracting") {
        extract_[*record.id] = value;
        // The daemon sends only the latest state of a busy layer, so its
        // "Download complete" can be skipped; a layer that is extracting or
        // done has been downloaded in full.
        complete_download();
    } else if (status == "Downloading") {
        download_[*record.id] = value;
    } else if (status == "Download complete" || status == "Pull complete") {
        complete_download();
    }
    return true;
}

Progress PullProgress::sum(const std::unordered_map<std::string, Progress>& table) {
    Progress total;
    for (const auto& [id, p] : table) {
        total.current = add_saturated(total.current, p.current);
        total.total = add_saturated(total.total, p.total);
    }
    return total;
}

boost::asio::awaitable<void> download_image(DockerClient docker, MessageSender sender, std::string image_name) {
    if (image_name.empty()) co_return;
    PullStream stream = docker.create_image(pull_options(image_name));
    PullProgress progress;
    try {
        while (auto record = co_await stream.next()) {
            // The daemon reports a failed pull inside the stream, as a record
            // with no id; it would otherwise pass unseen.
            if (record->error && !record->id) report_failure("image pull failed", *record->error);
            if (!progress.apply(*record)) continue;
            (void)sender.send(DownloadProgress{progress.download()});
            (void)sender.send(ExtractProgress{progress.extract()});
        }
    } catch (const std::exception& e) {
        report_unexpected(e.what());
    }
}

}  // namespace vorlune
