// The status line at the bottom of the window: the latest failure until
// dismissed, and the bootstrap's progress and why it waits until the daemon
// answers.
#pragma once

#include "messages/message.h"

#include <optional>

namespace vorlune {

struct StatusLineView {
    std::optional<StatusLine> failure_line;
    std::optional<StatusLine> progress_line;
    std::optional<StatusLine> waiting_line;

    void apply(StatusLine line);
    // The wait is over, and with it what it said.
    void wait_over();
    // The rows the line needs now; `connected` hides the bootstrap's lines.
    int rows(bool connected) const;
    void draw(bool connected);
};

}  // namespace vorlune
