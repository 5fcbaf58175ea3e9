// The whole user-interface state and the operations that draw it. Used on
// the main thread only.
#pragma once

#include "daemon/bootstrap.h"
#include "images/store.h"
#include "shell/gui_handle.h"
#include "messages/message.h"
#include "messages/output.h"
#include "ui/run_form.h"
#include "ui/store_browser.h"
#include "ui/log_lines.h"
#include "ui/page.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

// What VorluneApp starts beside the forwarder: the host bootstrap in the
// program, something else (or nothing) in tests.
using BootstrapStarter = std::function<void(MessageSender)>;

struct VorluneApp {
    // Creates the channels, starts the forwarder and the bootstrap. Needs a
    // registered runtime on the calling thread.
    explicit VorluneApp(GuiHandle gui, BootstrapStarter bootstrap = start_init_docker);

    MessageSender sender;
    // Lines written by any task reach the status line through a clone of it.
    StatusSenderInstallation status_sender;
    MessageReceiver receiver;
    std::optional<DockerClient> docker;
    std::vector<ImageSummary> images;
    std::vector<ContainerSummary> containers;
    // Whether a list has arrived: until then an empty one says nothing.
    bool images_known = false;
    bool containers_known = false;
    std::string signin_url;
    std::optional<Oauth2Metadata> oauth_metadata;
    std::string image_name;
    std::optional<Progress> download_progress;
    std::optional<Progress> extract_progress;
    // Amounts, rate and time left under the Store's bars, and when they came
    // by `clock`, which ages them while no new ones come.
    std::optional<PullDetails> pull_details;
    std::chrono::steady_clock::time_point pull_details_time;
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    Page page = Page::Store;
    // The state value of the authorization link, drawn anew with each metadata.
    std::string signin_state;
    // Which rows of the lists the pages show, worked out once per list.
    std::vector<std::size_t> installed_rows;
    std::vector<std::size_t> instance_rows;
    // The latest failure, until dismissed; the bootstrap's latest progress
    // line and why it waits, until connected.
    std::optional<StatusLine> failure_line;
    std::optional<StatusLine> progress_line;
    std::optional<StatusLine> waiting_line;
    std::vector<std::size_t> stopped_rows;
    // What the Store's field asks for and the answers on show; the tags'
    // filter; the cards kept by digest; how registries are reached.
    StoreBrowser store;
    std::string tag_filter;
    std::shared_ptr<StoreCards> store_cards = std::make_shared<StoreCards>();
    registry::Settings registry_settings;
    // The index searches go to, as "HOST[:PORT]"; empty: the engine's own
    // (Docker Hub).
    std::string search_index;
    RunForm run_form;
    // The open log views, each with its stream's task.
    std::vector<LogView> log_views;
    std::uint64_t next_log_view = 1;
    LogViewSettings log_settings;
    LogSettings log_task_settings;

    // The per-frame update: message intake, then the two panels.
    void update();
    void apply(Message message);

    void navigation_panel();
    void central_page();
    void store_page();
    // Under the Store's field: what it asks for, and the answers; `entered`
    // when Enter was pressed in it.
    void store_browser(bool entered);
    void start_store_queries(std::vector<StoreQuery> queries);
    void installed_page();
    void instances_page();
    void network_page();
    // "Run…" of `image`: the form, filled from the options last used for it
    // or else from the image's own settings.
    void open_run_form(const std::string& image);
    void run_form_window();
    void apply_run_defaults(RunDefaults defaults);
    void apply_run_report(RunReport report);
    // Opens the log view of a container, or shows the one open already.
    void open_logs(std::string container, std::string title);
    void apply_log_batch(LogBatch batch);
    // The open log views' windows, over the pages.
    void log_windows();
    // The rows the status line at the bottom needs now, and its contents.
    int status_rows() const;
    void status_line();

    // True while something animated is on show and frames must keep coming.
    bool animating() const { return !docker.has_value(); }
    // The Store's details as they stand now: while none come, the rate
    // falls and the time left grows, then goes unknown.
    std::optional<PullDetails> shown_pull_details() const;
    // How long the window may sleep without a frame: bounded while the
    // spinner turns or a pull's shown rate falls, else absent (until an
    // event or a message).
    std::optional<double> wait_seconds() const;
};

// Frames a few times a second while a pull's details change with time.
inline constexpr double pull_refresh_seconds = 0.25;

// `details` as they stand `age` after they came: the rate over the last
// seconds counts nothing moved since, once that is past what the pull's own
// pace of details explains.
PullDetails aged_pull_details(const PullDetails& details, std::chrono::steady_clock::duration age);

// The images that carry a tag ("<none>:<none>" is none), and the containers
// that are running or whose state is unknown.
std::vector<std::size_t> installed_rows_of(const std::vector<ImageSummary>& images);
std::vector<std::size_t> instance_rows_of(const std::vector<ContainerSummary>& containers);
// The other containers, shown dimmed below those.
std::vector<std::size_t> stopped_rows_of(const std::vector<ContainerSummary>& containers);

// Moves every message from the worker channel to the interface channel,
// asking for one redraw per message. Blocks its thread until every sender of
// the worker channel is gone.
void forward_messages(MessageReceiver from, MessageSender to, GuiHandle gui);

}  // namespace vorlune
