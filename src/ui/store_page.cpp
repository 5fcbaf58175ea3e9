/*
 * Draws the image field, a pull's bars and the answers to what the field asks, and turns incoming
 * messages into the state that drawing reads. The apply() overloads store progress here and hand
 * store answers to `browser` with their query's id. Each frame draw() passes the field's text to
 * the browser, spawns one task per query it gets back, and draws from the browser's views. Details
 * of a pull are kept as they came with their time of arrival, and are aged afresh whenever they
 * are shown.
 */
#include "ui/store_page.h"

#include "images/download.h"
#include "images/run_options.h"
#include "messages/output.h"
#include "messages/runtime.h"
#include "ui/link_opener.h"
#include "ui/port_links.h"
#include "ui/units.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace vorlune {
namespace {

// A pull sends its details every PullMeter::interval while records come;
// only past a few of those has nothing come.
constexpr std::chrono::milliseconds pull_details_grace = PullMeter::interval * 5;

// Scales the rate by the share of the window that was not stalled, and stretches the time left by
// the same factor. A stall of a quarter of the span keeps 0.75: 8 MB/s shows as 6 MB/s, and 30 s
// left as 40 s.
PhaseDetails aged(PhaseDetails d, std::chrono::duration<double> stalled) {
    // The rate was over the last RateWindow::span; the stalled part of it
    // carried nothing.
    const double span = std::chrono::duration<double>(RateWindow::span).count();
    const double kept = std::clamp(1.0 - stalled.count() / span, 0.0, 1.0);
    // No stall gives exactly 1.0, so the comparison is exact, and the details go out as they were
    // sent.
    if (kept == 1.0) return d;
    d.rate *= kept;
    // Once the stall covers the whole span `kept` is 0 and so is the rate; testing the rate here
    // also keeps the division from being by zero.
    if (d.seconds_left && d.rate > 0)
        *d.seconds_left /= kept;
    else
        d.seconds_left.reset();
    return d;
}

// A bar whose counts are equal is done, and goes.
std::optional<Progress> shown_progress(const Progress& p) {
    // 0 of 0 counts as equal too, so fraction() is not given 0/0 for a shown bar.
    if (p.current == p.total) return std::nullopt;
    return p;
}

float fraction(const Progress& p) { return static_cast<float>(p.current) / static_cast<float>(p.total); }

// One row under a bar: "12.3 MB of 45.6 MB", the rate, the time left when
// known, "3 of 5 layers".
void phase_row(const PhaseDetails& d) {
    ui::label(ui::decimal_size(static_cast<double>(d.current), " ") + " of " +
              ui::decimal_size(static_cast<double>(d.total), " "));
    ImGui::SameLine();
    ui::label(ui::decimal_size(d.rate, " ") + "/s");
    if (d.seconds_left) {
        ImGui::SameLine();
        ui::label(ui::time_left_text(*d.seconds_left));
    }
    ImGui::SameLine();
    ui::label(std::to_string(d.layers_done) + " of " + std::to_string(d.layers) + " layers");
}

// Works from the right, so an insertion does not move the places still to come: 1234567 gets a
// comma at 4, then at 1, and reads 1,234,567. The bound is 1 for negative numbers, so that -123
// does not become "-,123".
std::string thousands(long long n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > (n < 0 ? 1 : 0); at -= 3) digits.insert(at, ",");
    return digits;
}

// No parts give an empty string, which makes field_row() leave the whole row out.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// An empty value draws nothing, not even the name; callers rely on this and pass "" for a label
// the image lacks.
void field_row(const char* name, std::string_view value) {
    if (value.empty()) return;
    ui::dimmed_label(name);
    ImGui::SameLine();
    ui::wrapped_label(value);
}

}  // namespace

// Only the age beyond the grace counts as stalled, and never less than zero: at an age of seven
// intervals, two are stalled. Both phases came in one message, so they share one age.
PullDetails aged_pull_details(const PullDetails& details, std::chrono::steady_clock::duration age) {
    const auto stalled = std::max<std::chrono::steady_clock::duration>(age - pull_details_grace, {});
    return {aged(details.download, stalled), aged(details.extract, stalled)};
}

// Equal counts clear the bar, and with it the phase's row in draw() and its share in
// wait_seconds(). The two phases are held apart, so both bars can show at once.
void StorePage::apply(const DownloadProgress& progress) { download_progress = shown_progress(progress.progress); }

void StorePage::apply(const ExtractProgress& progress) { extract_progress = shown_progress(progress.progress); }

// Stamping the arrival starts the age at zero again, so a new message ends any fall of the shown
// rate.
void StorePage::apply(PullDetails details) {
    pull_details = std::move(details);
    pull_details_time = clock();
}

// The text and the time go along because the browser keeps search results by text, for as long as
// StoreBrowser::memory.
void StorePage::apply(StoreSearchAnswer answer) {
    browser.take_search(answer.query, answer.text, clock(), std::move(answer.results), std::move(answer.failure));
}

void StorePage::apply(StoreNamesAnswer answer) {
    browser.take_names(answer.query, std::move(answer.names), answer.truncated, std::move(answer.failure));
}

void StorePage::apply(StoreCardAnswer answer) {
    browser.take_card(answer.query, std::move(answer.card), std::move(answer.failure));
}

// Ages a copy and leaves the stored details alone. Ageing the stored ones in place would apply the
// fall again on every frame.
std::optional<PullDetails> StorePage::shown_pull_details() const {
    if (!pull_details) return std::nullopt;
    return aged_pull_details(*pull_details, clock() - pull_details_time);
}

// A running pause in typing is answered first and alone. It is about as short as
// pull_refresh_seconds (0.3 s against 0.25 s), so a falling rate is still redrawn in good time.
std::optional<double> StorePage::wait_seconds() const {
    if (const auto pause = browser.wait_seconds(clock())) return *pause;
    // Only a shown rate that still falls needs frames; once it is 0 nothing
    // changes until the next message.
    if (download_progress || extract_progress) {
        // A phase counts only while its bar shows, as the details carry both rates and one without
        // a bar would wake the window for nothing.
        if (const auto shown = shown_pull_details();
            shown && ((download_progress && shown->download.rate > 0) || (extract_progress && shown->extract.rate > 0)))
            return pull_refresh_seconds;
    }
    return std::nullopt;
}

void StorePage::draw(const PageContext& context, std::chrono::seconds open_wait) {
    ui::heading("Store page");
    // Taken once, so that both rows stand for the same moment.
    const std::optional<PullDetails> details = shown_pull_details();
    if (download_progress) {
        ui::label("Download progress:");
        ui::progress_bar(fraction(*download_progress));
        if (details) phase_row(details->download);
    }
    if (extract_progress) {
        ui::label("Extract progress:");
        ui::progress_bar(fraction(*extract_progress));
        if (details) phase_row(details->extract);
    }
    ui::text_field("##image_name", image_name);
    const bool entered = ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    // The button is tested first so that it is drawn without an engine too; a click then starts
    // nothing.
    if (ui::button("Download image") && context.docker)
        spawn(download_image(*context.docker, context.sender, image_name));
    draw_answers(context, entered, open_wait);
}

// Spawns the task that fits each query's kind, moving out the one field that kind fills. The id
// goes with it, since the answer is matched to its query by id alone.
void StorePage::start_queries(const PageContext& context, std::vector<StoreQuery> queries) {
    const MessageSender& sender = context.sender;
    for (StoreQuery& query : queries) {
        switch (query.kind) {
            case StoreQuery::Kind::search:
                spawn(search_store(*context.docker, sender, query.id, std::move(query.search_text), search_index));
                break;
            case StoreQuery::Kind::tags:
                // Tags and catalogues are read with the registry settings, without the engine's
                // client.
                spawn(list_store_tags(sender, query.id, std::move(*query.reference), registry_settings));
                break;
            case StoreQuery::Kind::catalogue:
                spawn(list_store_catalogue(sender, query.id, std::move(query.registry), registry_settings));
                break;
            case StoreQuery::Kind::card:
                spawn(fetch_store_card(*context.docker, sender, query.id, std::move(*query.reference), cards,
                                       registry_settings));
                break;
        }
    }
}

void StorePage::draw_answers(const PageContext& context, bool entered, std::chrono::seconds open_wait) {
    // Polled before any view is read, so what is drawn below already follows from this frame's
    // text.
    start_queries(context, browser.poll(image_name, clock(), entered));
    const registry::StoreField& field = browser.field();
    if (field.kind == registry::StoreField::Kind::refused) ui::wrapped_label(field.refusal);
    // What a choice puts in the field is asked at once.
    std::optional<std::string> chosen;
    if (const auto& card = browser.card()) {
        ImGui::Separator();
        ui::heading(card->subject);
        if (card->busy) ui::label("Reading the image's card");
        if (!card->failure.empty()) ui::wrapped_label(card->failure);
        // A card without an image for this platform lists the platforms instead of the fields, and
        // offers no "Get and open".
        if (card->card && !card->card->has_image()) {
            ui::label("No image for this engine's platform; the platforms there are:");
            for (const auto& platform : card->card->platforms) ui::label(registry::platform_text(platform));
        } else if (card->card) {
            const registry::ImageCard& c = *card->card;
            field_row("Title", c.labels.title.value_or(""));
            field_row("Description", c.labels.description.value_or(""));
            field_row("Version", c.labels.version.value_or(""));
            // Both the rounded and the exact size: 12345678 reads "12.3 MB (12,345,678 bytes,
            // compressed)".
            field_row("Download size", ui::decimal_size(static_cast<double>(c.download_size), " ") + " (" +
                                           thousands(c.download_size) + " bytes, compressed)");
            field_row("Layers", std::to_string(c.layers));
            field_row("Created", c.created);
            field_row("Platform", registry::platform_text(c.platform));
            field_row("Ports", joined(c.ports));
            field_row("Volumes", joined(c.volumes));
            field_row("Digest", c.digest);
            // Only `link` can be clicked; without it `url` is shown as plain text, or no row at
            // all when that is absent too.
            if (c.labels.link) {
                ui::dimmed_label("Web page");
                ImGui::SameLine();
                if (ui::link(*c.labels.link, *c.labels.link)) open_link(*c.labels.link);
            } else {
                field_row("Web page", c.labels.url.value_or(""));
            }
            if (ui::button("Get and open")) {
                const DockerClient& docker = *context.docker;
                RunRequest request;
                request.engine = engine_side(docker);
                request.paths = host_paths;
                request.open_wait = open_wait;
                // Asks under which host a port bound to loopback on the engine's machine can be
                // opened from here. Without an answer nothing is spawned, and the status line
                // tells why.
                Port bound;
                bound.ip = "127.0.0.1";
                request.open_host = port_host(docker.link_host(), bound);
                if (request.open_host)
                    spawn(get_and_open(docker, context.sender, image_name, std::move(request)));
                else
                    write_status_line("Get and open: 127.0.0.1 of the engine's machine cannot be opened from here");
            }
        }
    }
    if (const auto& names = browser.names()) {
        ImGui::Separator();
        const bool tags = names->kind == StoreQuery::Kind::tags;
        ui::heading((tags ? "Tags of " : "Repositories of ") + names->subject);
        if (names->busy) ui::label(tags ? "Reading the tags" : "Reading the repositories");
        if (!names->failure.empty()) ui::wrapped_label(names->failure);
        // Filter and list wait for a finished answer without failure, so "No tags" is not shown
        // for a listing still being read.
        if (!names->busy && names->failure.empty()) {
            if (tags) {
                ui::dimmed_label("Filter");
                ImGui::SameLine();
                ui::text_field("##tag_filter", tag_filter);
            }
            if (names->names.empty()) ui::label(tags ? "No tags" : "No repositories");
            // Counts the names received, before the filter below hides any.
            if (names->truncated)
                ui::label("Listing cut at " + thousands(static_cast<long long>(names->names.size())) + " names");
            // A size of 0, 0 takes the room that is left, and the list scrolls in it apart from
            // the page. EndChild() must be called whatever BeginChild() returns.
            ImGui::BeginChild("##names", ImVec2(0, 0), false);
            for (const std::string& name : names->names) {
                // A plain substring match that minds case; repositories are not filtered.
                if (tags && !tag_filter.empty() && name.find(tag_filter) == std::string::npos) continue;
                // The full text for the field: tag "1.2" of "localhost:5000/app" gives
                // "localhost:5000/app:1.2", and repository "app" of "localhost:5000" gives
                // "localhost:5000/app".
                if (ui::choice(name)) chosen = tags ? names->subject + ":" + name : names->subject + "/" + name;
            }
            ImGui::EndChild();
        }
    }
    if (const auto& search = browser.search()) {
        ImGui::Separator();
        if (search->busy) ui::label("Searching for " + search->text);
        if (!search->failure.empty()) ui::wrapped_label(search->failure);
        if (!search->busy && search->failure.empty() && search->results.empty()) ui::label("Nothing found");
        for (const ImageSearchResult& result : search->results) {
            if (ui::choice(result.name)) chosen = result.name;
            ImGui::SameLine();
            ui::dimmed_label(std::string(result.is_official ? "official, " : "") + thousands(result.star_count) +
                             " stars");
            if (!result.description.empty()) {
                ImGui::Indent();
                ImGui::PushTextWrapPos(0.0f);
                ui::dimmed_label(result.description);
                ImGui::PopTextWrapPos();
                ImGui::Unindent();
            }
        }
    }
    // Done only after all views are drawn: poll() may replace them, and the loops above hold
    // references into them. The filter was typed for the earlier list of tags, so it goes. Passing
    // true asks without the pause.
    if (chosen) {
        image_name = std::move(*chosen);
        tag_filter.clear();
        start_queries(context, browser.poll(image_name, clock(), true));
    }
}

}  // namespace vorlune
