/*
 * Connects background work to the interface. Tasks send into the worker channel, a detached thread
 * moves each message to the interface channel and asks for a redraw, and update() drains that
 * channel through apply() before it draws the panels. Page state therefore changes only between
 * draws, on the thread that calls update(). Until a Docker client arrives, the central panel shows
 * a spinner instead of a page.
 */
#include "ui/app.h"

#include "daemon/events.h"
#include "messages/runtime.h"

#include <imgui.h>

#include <thread>

namespace vorlune {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the handler by the message's
// type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

void forward_messages(MessageReceiver from, MessageSender to, GuiHandle gui) {
    while (auto message = from.recv()) {
        // A failed send hands the message back; it is dropped here.
        (void)to.send(std::move(*message));
        // Asked for after the send, so that the frame it causes finds the message already in the
        // channel.
        gui->request_repaint();
    }
}

VorluneApp::VorluneApp(GuiHandle gui, BootstrapStarter bootstrap) : sender(nullptr), receiver(nullptr) {
    // The worker side goes to the tasks and the interface side to update(); only the forwarder
    // holds the ends between them.
    auto [worker_tx, worker_rx] = unbounded_channel<Message>();
    auto [interface_tx, interface_rx] = unbounded_channel<Message>();
    // The forwarder blocks its thread for the life of the window, so it gets a
    // thread of its own rather than one of the runtime's workers.
    std::thread(forward_messages, std::move(worker_rx), std::move(interface_tx), std::move(gui)).detach();
    // Installed before the bootstrap starts, so that its first line shows too.
    status_sender = StatusSenderInstallation(worker_tx);
    if (bootstrap) bootstrap(worker_tx);
    // Moved last, because the status line and the bootstrap are handed the same sender above.
    sender = std::move(worker_tx);
    receiver = std::move(interface_rx);
}

// Takes the message by value so that the handlers can move its contents out. A message type
// without a matching handler does not compile.
void VorluneApp::apply(Message message) {
    std::visit(Overloaded{
                   [&](DownloadProgress& m) { store.apply(m); },
                   [&](ExtractProgress& m) { store.apply(m); },
                   [&](ImageList& m) { installed.apply(std::move(m)); },
                   [&](ContainerList& m) { instances.apply(std::move(m)); },
                   [&](Boxed<OauthMetadata>& m) { network.apply(std::move(*m)); },
                   [&](DockerConnected& m) {
                       // One subscription, to the first client: the bootstrap connects once.
                       if (!docker) spawn(follow_events(m.client, sender));
                       // Set after the test above, which must still see no client on the first
                       // connection. A later message replaces the client without a second
                       // subscription.
                       docker = std::move(m.client);
                       status.wait_over();
                   },
                   [&](Boxed<StatusLine>& m) { status.apply(std::move(*m)); },
                   [&](Boxed<PullDetails>& m) { store.apply(std::move(*m)); },
                   [&](Boxed<RunDefaults>& m) { run_form.apply(std::move(*m)); },
                   [&](Boxed<RunReport>& m) { run_form.apply(std::move(*m)); },
                   [&](Boxed<LogBatch>& m) { logs.apply(std::move(*m)); },
                   [&](Boxed<StoreSearchAnswer>& m) { store.apply(std::move(*m)); },
                   [&](Boxed<StoreNamesAnswer>& m) { store.apply(std::move(*m)); },
                   [&](Boxed<StoreCardAnswer>& m) { store.apply(std::move(*m)); },
               },
               message);
}

// The spinner comes first: while there is no client it sets the pace, whichever page is selected.
std::optional<double> VorluneApp::wait_seconds() const {
    if (animating()) return ui::spinner_step_seconds;
    if (page == Page::Store) return store.wait_seconds();
    return std::nullopt;
}

void VorluneApp::update() {
    for (;;) {
        auto received = receiver.try_recv();
        // Anything try_recv returns other than a Message ends the intake.
        auto* message = std::get_if<Message>(&received);
        if (!message) break;
        apply(std::move(*message));
    }
    // Built after the intake, so a client that arrived in this frame is already used for drawing
    // it.
    const PageContext shared = context();
    const bool connected = docker.has_value();
    ui::side_and_central_panels([&] { navigation.draw(shared, page); }, [&] { central_page(shared); },
                                status.rows(connected), [&] { status.draw(connected); });
}

void VorluneApp::central_page(const PageContext& context) {
    if (!docker) {
        ui::spinner();
        ImGui::SameLine();
        ui::heading("Initializing docker");
        return;
    }
    switch (page) {
        case Page::Store: store.draw(context, run_form.open_wait); break;
        case Page::Installed:
            installed.draw(context, run_form);
            run_form.draw(context);
            break;
        case Page::Instances: instances.draw(context, logs); break;
        case Page::Network: network.draw(context); break;
    }
    // Outside the switch, so log windows stay on show when the page changes.
    logs.draw();
}

}  // namespace vorlune
