/*
 * Carries messages from background tasks into the window's state and draws each frame from that
 * state. Tasks send into the worker channel; forward_messages, on its own thread, passes each
 * message to the interface channel and asks for a repaint. update() then empties that channel
 * through apply(), which changes the state, before it lays out the panels. The row lists are
 * indexes into the image and container lists, so they are recomputed whenever their list is
 * replaced.
 */
#include "shell/app.h"

#include "daemon/events.h"
#include "messages/runtime.h"
#include "signin/state.h"
#include "ui/widgets.h"

#include <thread>

namespace vorlune {
namespace {

// Merges the lambdas into one visitor. std::visit needs a call for each alternative, so a new
// message type without a case here does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Hides a finished bar: 50 of 50 gives none, and so does 0 of 0, while 20 of 50 is shown.
std::optional<Progress> shown_progress(const Progress& p) {
    if (p.current == p.total) return std::nullopt;
    return p;
}

// instance_rows_of and stopped_rows_of both split on this test, so a container lands in exactly
// one of them.
bool is_running(const ContainerSummary& c) { return !c.state || *c.state == "running"; }

}  // namespace

std::vector<std::size_t> installed_rows_of(const std::vector<ImageSummary>& images) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < images.size(); ++i)
        for (const auto& tag : images[i].repo_tags)
            if (tag != untagged_reference) {
                // One real tag is enough; the break keeps an image with two of them from being
                // listed twice.
                rows.push_back(i);
                break;
            }
    return rows;
}

std::vector<std::size_t> instance_rows_of(const std::vector<ContainerSummary>& containers) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < containers.size(); ++i)
        if (is_running(containers[i])) rows.push_back(i);
    return rows;
}

std::vector<std::size_t> stopped_rows_of(const std::vector<ContainerSummary>& containers) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < containers.size(); ++i)
        if (!is_running(containers[i])) rows.push_back(i);
    return rows;
}

void forward_messages(MessageReceiver from, MessageSender to, GuiHandle gui) {
    while (auto message = from.recv()) {
        // A failed send hands the message back; it is dropped here.
        (void)to.send(std::move(*message));
        // Asked for after the send, so that the frame it brings finds the message already queued.
        gui->request_repaint();
    }
}

// The channel ends have no default constructor, so they start on null state and get their real
// ends at the close of the body. The app keeps a worker sender itself, so the forwarder's recv()
// does not report the end while the app holds it.
VorluneApp::VorluneApp(GuiHandle gui, BootstrapStarter bootstrap)
    : sender(nullptr), receiver(nullptr), signin_url(VORLUNE_SIGNIN_BASE_URL) {
    auto [worker_tx, worker_rx] = unbounded_channel<Message>();
    auto [interface_tx, interface_rx] = unbounded_channel<Message>();
    // The forwarder blocks its thread for the life of the window, so it gets a
    // thread of its own rather than one of the runtime's workers.
    std::thread(forward_messages, std::move(worker_rx), std::move(interface_tx), std::move(gui)).detach();
    // Installed before the bootstrap starts, so that its first line shows too.
    status_sender = StatusSenderInstallation(worker_tx);
    if (bootstrap) bootstrap(worker_tx);
    // Moved last, since the status sender and the bootstrap are given it above.
    sender = std::move(worker_tx);
    receiver = std::move(interface_rx);
}

void VorluneApp::apply(Message message) {
    std::visit(
        Overloaded{
            [&](DownloadProgress& m) { download_progress = shown_progress(m.progress); },
            [&](ExtractProgress& m) { extract_progress = shown_progress(m.progress); },
            [&](ImageList& m) {
                // The list goes in before its rows are worked out: rows from the old list could
                // point past the end of a shorter new one.
                images = std::move(m.images);
                images_known = true;
                installed_rows = installed_rows_of(images);
            },
            [&](ContainerList& m) {
                containers = std::move(m.containers);
                containers_known = true;
                instance_rows = instance_rows_of(containers);
                stopped_rows = stopped_rows_of(containers);
            },
            [&](Boxed<OauthMetadata>& m) {
                oauth_metadata = std::move(m->metadata);
                signin_state = make_signin_state();
            },
            [&](DockerConnected& m) {
                // One subscription, to the first client: the bootstrap connects once.
                if (!docker) spawn(follow_events(m.client, sender));
                // Assigned after the test above, which must see the state before this message, and
                // after follow_events was given the client that is moved from here. A later
                // connection replaces the client without subscribing again.
                docker = std::move(m.client);
                // The wait is over, and with it what it said.
                progress_line.reset();
                waiting_line.reset();
            },
            [&](Boxed<StatusLine>& m) {
                // One slot per kind: a newer line replaces the older of its own kind, so progress
                // does not overwrite a failure.
                switch (m->kind) {
                    case StatusLine::Kind::Failure: failure_line = std::move(*m); break;
                    case StatusLine::Kind::Progress: progress_line = std::move(*m); break;
                    case StatusLine::Kind::Waiting: waiting_line = std::move(*m); break;
                }
            },
            [&](Boxed<PullDetails>& m) {
                pull_details = std::move(*m);
                // The moment of intake, from which the details' age is counted.
                pull_details_time = clock();
            },
            [&](Boxed<RunDefaults>& m) { apply_run_defaults(std::move(*m)); },
            [&](Boxed<RunReport>& m) { apply_run_report(std::move(*m)); },
            [&](Boxed<LogBatch>& m) { apply_log_batch(std::move(*m)); },
            [&](Boxed<StoreSearchAnswer>& m) {
                store.take_search(m->query, m->text, clock(), std::move(m->results), std::move(m->failure));
            },
            [&](Boxed<StoreNamesAnswer>& m) {
                store.take_names(m->query, std::move(m->names), m->truncated, std::move(m->failure));
            },
            [&](Boxed<StoreCardAnswer>& m) { store.take_card(m->query, std::move(m->card), std::move(m->failure)); },
        },
        message);
}

void VorluneApp::update() {
    for (;;) {
        auto received = receiver.try_recv();
        auto* message = std::get_if<Message>(&received);
        // Either RecvError ends the intake, whether the channel is just empty or its senders are
        // gone.
        if (!message) break;
        apply(std::move(*message));
    }
    // status_rows() is evaluated after the intake, so the space reserved fits the lines that
    // arrived for this frame.
    ui::side_and_central_panels([this] { navigation_panel(); }, [this] { central_page(); }, status_rows(),
                                [this] { status_line(); });
}

}  // namespace vorlune
