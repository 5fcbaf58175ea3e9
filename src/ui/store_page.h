// The Store page: the image field, the pull's bars and details, and what the
// field asks of the engine and the registries.
#pragma once

#include "images/store.h"
#include "messages/message.h"
#include "registry/http.h"
#include "ui/page.h"
#include "ui/store_browser.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

struct StorePage {
    std::string image_name;
    std::optional<Progress> download_progress;
    std::optional<Progress> extract_progress;
    // Amounts, rate and time left under the bars, and when they came by
    // `clock`, which ages them while no new ones come.
    std::optional<PullDetails> pull_details;
    std::chrono::steady_clock::time_point pull_details_time;
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    // What the field asks for and the answers on show; the tags' filter; the
    // cards kept by digest; how registries are reached.
    StoreBrowser browser;
    std::string tag_filter;
    std::shared_ptr<StoreCards> cards = std::make_shared<StoreCards>();
    registry::Settings registry_settings;
    // The index searches go to, as "HOST[:PORT]"; empty: the engine's own
    // (Docker Hub).
    std::string search_index;

    void apply(const DownloadProgress& progress);
    void apply(const ExtractProgress& progress);
    void apply(PullDetails details);
    void apply(StoreSearchAnswer answer);
    void apply(StoreNamesAnswer answer);
    void apply(StoreCardAnswer answer);

    // `open_wait`: how long "Get and open" waits for the port, as the "Run…"
    // form's "Start and open" does.
    void draw(const PageContext& context, std::chrono::seconds open_wait);

    // The details as they stand now: while none come, the rate falls and the
    // time left grows, then goes unknown.
    std::optional<PullDetails> shown_pull_details() const;
    // While the page shows: how long the window may sleep before the field's
    // pause ends or the shown rate next falls; absent when nothing changes
    // with time.
    std::optional<double> wait_seconds() const;

private:
    // Under the field: what it asks for, and the answers; `entered` when
    // Enter was pressed in it.
    void draw_answers(const PageContext& context, bool entered, std::chrono::seconds open_wait);
    void start_queries(const PageContext& context, std::vector<StoreQuery> queries);
};

// Frames a few times a second while a pull's details change with time.
inline constexpr double pull_refresh_seconds = 0.25;

// `details` as they stand `age` after they came: the rate over the last
// seconds counts nothing moved since, once that is past what the pull's own
// pace of details explains.
PullDetails aged_pull_details(const PullDetails& details, std::chrono::steady_clock::duration age);

}  // namespace vorlune
