// The open log views, one window each over the pages, each with its
// stream's task.
#pragma once

#include "containers/logs.h"
#include "messages/message.h"
#include "ui/log_lines.h"
#include "ui/page.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorlune {

struct LogWindows {
    std::vector<LogView> views;
    std::uint64_t next_view = 1;
    LogViewSettings settings;
    LogSettings task_settings;

    // Opens the log view of a container, or shows the one open already.
    void open(const PageContext& context, std::string container, std::string title);
    void apply(LogBatch batch);
    // Closing a window closes its view and the view's stream.
    void draw();
};

}  // namespace vorlune
