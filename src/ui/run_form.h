// The "Run…" form: one image's options while it shows, and the options last
// started for each image in this session.
#pragma once

#include "images/run_options.h"
#include "messages/message.h"
#include "ui/page.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vorlune {

struct RunForm {
    bool open = false;
    // Brought to the front on the next frame.
    bool raise = false;
    // Waiting for the image's own settings.
    bool loading = false;
    // A run is under way; its stages arrive as RunReport.
    bool busy = false;
    std::string image;
    RunOptions options;
    // What the last "Start" refused; nothing was sent.
    std::vector<FieldProblem> problems;
    // The latest stage or failure of a run.
    std::string report;
    std::map<std::string, RunOptions> last_used;
    // How long "Start and open" waits for the port to answer.
    std::chrono::seconds open_wait{60};

    // Shows the form of `image_name`, filled from the options last used for it
    // or else from the image's own settings.
    void show(const PageContext& context, const std::string& image_name);
    void apply(RunDefaults defaults);
    // Also opens the link a started run asks for, whichever run it was.
    void apply(RunReport run);
    // The form's window, over the page, while it is open.
    void draw(const PageContext& context);
};

}  // namespace vorlune
