// The interface's entry: the channels, the Docker client, which page shows,
// and the pages, forms and views, each owning its state. Used on the main
// thread only.
#pragma once

#include "daemon/bootstrap.h"
#include "messages/message.h"
#include "messages/output.h"
#include "messages/repaint_signal.h"
#include "ui/installed_page.h"
#include "ui/instances_page.h"
#include "ui/log_windows.h"
#include "ui/navigation_panel.h"
#include "ui/network_page.h"
#include "ui/page.h"
#include "ui/run_form.h"
#include "ui/status_line.h"
#include "ui/store_page.h"
// The window sets the display's scale through it between frames.
#include "ui/widgets.h"

#include <functional>
#include <optional>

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
    Page page = Page::Store;

    NavigationPanel navigation;
    StorePage store;
    InstalledPage installed;
    InstancesPage instances;
    NetworkPage network;
    RunForm run_form;
    LogWindows logs;
    StatusLineView status;

    // The per-frame update: message intake, then the panels.
    void update();
    // Hands `message` to the page, form or view it concerns.
    void apply(Message message);
    // What the pages draw with this frame.
    PageContext context() const { return {docker, sender}; }

    // True while something animated is on show and frames must keep coming.
    bool animating() const { return !docker.has_value(); }
    // How long the window may sleep without a frame: bounded while the
    // spinner turns or the Store's field pauses or its pull's shown rate
    // falls, else absent (until an event or a message).
    std::optional<double> wait_seconds() const;

private:
    void central_page(const PageContext& context);
};

// Moves every message from the worker channel to the interface channel,
// asking for one redraw per message. Blocks its thread until every sender of
// the worker channel is gone.
void forward_messages(MessageReceiver from, MessageSender to, GuiHandle gui);

}  // namespace vorlune
