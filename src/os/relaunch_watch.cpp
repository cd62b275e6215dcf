/*
 * Holds the process-wide state of both halves. take_proof_descriptor() checks and stores the
 * pipe's number, and the prove functions then write their lines to it. Separately, a mutex guards
 * the one previous program, which stays until it is taken or replaced.
 */
#include "os/relaunch_watch.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace ardovane::os {
namespace {

std::atomic<int> proof_descriptor{-1};
std::atomic<bool> page_sent{false};
std::atomic<bool> ready_sent{false};

std::mutex previous_mutex;
std::optional<PreviousProgram> kept_previous;

void send(std::string_view line, std::atomic<bool>& sent) {
    int descriptor = proof_descriptor.load();
    // The descriptor is tested first, so a report without a pipe is not marked as sent. The
    // exchange lets just one of several threads write.
    if (descriptor < 0 || sent.exchange(true))
        return;
    std::string text(line);
    text += '\n';
    // A few bytes on a pipe: one write, never split.
    ssize_t written;
    do
        written = ::write(descriptor, text.data(), text.size());
    while (written < 0 && errno == EINTR);
}

} // namespace

void take_proof_descriptor() {
    std::string name(proof_descriptor_variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return;
    std::string_view text(value);
    int descriptor = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), descriptor);
    // Removed after parsing, since the text points into the environment, but before the checks, so
    // a refused value goes too.
    unsetenv(name.c_str());
    if (error != std::errc() || end != text.data() + text.size() || descriptor < 3)
        return;
    int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0 || fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
        return;
    // Stored only once close-on-exec is set; until then the reports do nothing.
    proof_descriptor = descriptor;
}

void prove_page_shown() {
    send(proof_page, page_sent);
}

void prove_ready() {
    send(proof_page, page_sent);
    send(proof_ready, ready_sent);
}

void keep_previous_program(PreviousProgram previous) {
    std::lock_guard guard(previous_mutex);
    if (kept_previous && kept_previous->lock >= 0)
        ::close(kept_previous->lock);
    kept_previous = std::move(previous);
}

std::optional<PreviousProgram> take_previous_program() {
    std::lock_guard guard(previous_mutex);
    auto taken = std::move(kept_previous);
    // A moved-from optional still holds a value, with the same lock number. Without the reset,
    // keep_previous_program() would later close the lock the caller now holds.
    kept_previous.reset();
    return taken;
}

} // namespace ardovane::os
