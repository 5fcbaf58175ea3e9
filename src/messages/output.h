// Line output that survives an immediate process exit: every line is written
// whole and flushed at once. Each line also reaches the window's status line
// as a StatusLine message once the application has installed its sender.
#pragma once

#include "messages/message.h"
#include "text/escape.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlune {

// Escapes `line`, writes it and posts it: a progress line from standard
// output, a failure from standard error.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);
// A failure for the status line only, kept off standard error.
void write_status_line(std::string_view line);
// Why a wait goes on: written to standard error, shown as progress.
void write_waiting_line(std::string_view line);
// A line a child process wrote: escaped and written to standard error or
// standard output, as the child did, and not posted.
void write_child_line(bool to_stderr, std::string_view line);

// Lines are posted through `sender` while this lives (the latest one made);
// without one they are only written.
class StatusSenderInstallation {
public:
    StatusSenderInstallation() = default;
    explicit StatusSenderInstallation(MessageSender sender);
    StatusSenderInstallation(StatusSenderInstallation&& other) noexcept;
    StatusSenderInstallation& operator=(StatusSenderInstallation&& other) noexcept;
    ~StatusSenderInstallation();

private:
    std::uint64_t id_ = 0;
};

}  // namespace vorlune
