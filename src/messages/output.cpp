/*
 * Escapes a line's control characters, writes it to a standard stream and then posts the same
 * escaped text to the installed sender, if there is one. Writing and posting take separate mutexes
 * in turn, never both at once, so a stalled stream does not hold sender_mutex.
 */
#include "messages/output.h"

#include "text/escape.h"

#include <cstdio>
#include <mutex>
#include <optional>

namespace vorlune {
namespace {

std::mutex output_mutex;

std::mutex sender_mutex;
std::optional<MessageSender> installed_sender;
// Ids start at 1, so 0 in an installation means it owns nothing.
std::uint64_t installed_id = 0;
std::uint64_t last_id = 0;

void post(StatusLine::Kind kind, std::string text) {
    std::lock_guard lock(sender_mutex);
    if (!installed_sender) return;
    (void)installed_sender->send(StatusLine{kind, std::move(text), std::chrono::system_clock::now()});
}

void write_line(std::FILE* stream, const std::string& escaped) {
    // One fwrite under the lock carries text and newline together, so lines from two threads
    // cannot mix.
    std::string whole = escaped + '\n';
    std::lock_guard lock(output_mutex);
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace

void write_stdout_line(std::string_view line) {
    std::string escaped = escape_control(line);
    write_line(stdout, escaped);
    post(StatusLine::Kind::Progress, std::move(escaped));
}

void write_stderr_line(std::string_view line) {
    std::string escaped = escape_control(line);
    write_line(stderr, escaped);
    post(StatusLine::Kind::Failure, std::move(escaped));
}

void write_status_line(std::string_view line) { post(StatusLine::Kind::Failure, escape_control(line)); }

void write_waiting_line(std::string_view line) {
    std::string escaped = escape_control(line);
    write_line(stderr, escaped);
    post(StatusLine::Kind::Waiting, std::move(escaped));
}

void write_child_line(bool to_stderr, std::string_view line) {
    write_line(to_stderr ? stderr : stdout, escape_control(line));
}

StatusSenderInstallation::StatusSenderInstallation(MessageSender sender) {
    std::lock_guard lock(sender_mutex);
    installed_sender = std::move(sender);
    id_ = installed_id = ++last_id;
}

StatusSenderInstallation::StatusSenderInstallation(StatusSenderInstallation&& other) noexcept : id_(other.id_) {
    other.id_ = 0;
}

StatusSenderInstallation& StatusSenderInstallation::operator=(StatusSenderInstallation&& other) noexcept {
    // The id held so far goes to `other`, whose destructor then ends that installation.
    std::swap(id_, other.id_);
    return *this;
}

StatusSenderInstallation::~StatusSenderInstallation() {
    std::lock_guard lock(sender_mutex);
    // With installations 1 and 2 made in turn, destroying 1 leaves the sender of 2 in place;
    // destroying 2 removes it, and 1's does not come back.
    if (id_ != 0 && id_ == installed_id) installed_sender.reset();
}

}  // namespace vorlune
