/*
 * Ends the process, or starts the program again and, where an install kept a previous program,
 * turns this process into the watch over the new one. relaunch makes the choice: a kept program
 * whose path equals the one to start leads to relaunch_watched, anything else to a plain start and
 * _exit. The watch hears from the new program over a pipe, and its settings are prepared twice: as
 * environment entries for the waiter image and as a struct for the watch in this process.
 */
#include "host/process.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "host/hand_over.hpp"
#include "host/waiter_image.hpp"
#include "os/relaunch_watch.hpp"
#include "os/start_state.hpp"
#include "waiter/watch.h"

namespace ardovane::host {
namespace {

std::atomic<unsigned> proof_limit{300};

void keep_across_exec(int descriptor) {
    if (descriptor < 0)
        return;
    int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0)
        fcntl(descriptor, F_SETFD, flags & ~FD_CLOEXEC);
}

} // namespace

// Starts the new program with the report pipe and becomes the watch over it
// (src/waiter/watch.h): the waiter from memory, or, where the system refuses
// that, the same watch in this process.
void set_proof_seconds(unsigned seconds) {
    proof_limit = seconds;
}

void relaunch_watched(const std::string& program, const os::PreviousProgram& previous, unsigned seconds,
                      unsigned proof_seconds) {
    int ends[2] = {-1, -1};
    pid_t child = 0;
    // The child is given the write end under its unchanged number, which the environment entry
    // names. This process closes its own copy afterwards, because the read end reports end of file
    // only when no writer is left.
    if (pipe2(ends, O_CLOEXEC) == 0) {
        auto started = os::spawn_child(program, {},
                                       os::ChildOptions{.descriptors = {{ends[1], ends[1]}},
                                                        .own_process_group = true,
                                                        .set_environment = {std::string(os::proof_descriptor_variable) +
                                                                            "=" + std::to_string(ends[1])}});
        ::close(ends[1]);
        // A failed pipe or start leaves child at 0, and the watch is entered all the same.
        if (started)
            child = *started;
    }
    relaunch_watch watch{
        .proof = ends[0],
        .lock = previous.lock,
        .child = child,
        .page_seconds = seconds,
        .proof_seconds = proof_seconds,
        .program = previous.program.c_str(),
        .previous = previous.previous.c_str(),
        .failed = previous.failed_record.c_str(),
        .version = previous.version.c_str(),
        .report = previous.field_report.empty() ? nullptr : previous.field_report.c_str(),
    };
    auto start = waiter_start_for_this_process(child);
    // With read end 5, lock 7, 60 and 300 seconds, the value is "5 7 60 300".
    start.environment.push_back("ARDOVANE_WAITER_WATCH=" + std::to_string(ends[0]) + " " +
                                std::to_string(previous.lock) + " " + std::to_string(seconds) + " " +
                                std::to_string(proof_seconds));
    start.environment.push_back("ARDOVANE_WAITER_PROGRAM=" + previous.program);
    start.environment.push_back("ARDOVANE_WAITER_PREVIOUS=" + previous.previous);
    start.environment.push_back("ARDOVANE_WAITER_FAILED=" + previous.failed_record);
    start.environment.push_back("ARDOVANE_WAITER_VERSION=" + previous.version);
    if (!previous.field_report.empty())
        start.environment.push_back("ARDOVANE_WAITER_REPORT=" + previous.field_report);
    if (auto directory = os::start_directory_path(); !directory.empty())
        start.environment.push_back("ARDOVANE_WAITER_DIRECTORY=" + directory);
    // Both descriptors must survive the exec, since the waiter is told only their numbers.
    keep_across_exec(ends[0]);
    keep_across_exec(previous.lock);
    (void)exec_from_memory(waiter_image(), start);
    // Reached only when the exec failed. The struct borrows its strings from previous, which must
    // outlive this call.
    watch_relaunch(&watch);
}

void exit_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

std::optional<std::string> relaunch_program(const std::optional<std::string>& appimage,
                                            const std::string& executable_path) {
    if (appimage && !appimage->empty())
        return appimage;
    if (!executable_path.empty())
        return executable_path;
    return std::nullopt;
}

void relaunch(const std::optional<std::string>& program) {
    // _exit does not flush C streams, so buffered output has to go out before any of the endings
    // below.
    std::fflush(nullptr);
    // A program that relaunches into a newer release has proved itself to
    // the watch over it, if any.
    os::prove_ready();
    auto previous = os::take_previous_program();
    if (program && previous && previous->program == *program)
        relaunch_watched(*program, *previous, page_seconds, proof_limit.load());
    if (program)
        (void)os::spawn_child(*program, {});
    _exit(0);
}

} // namespace ardovane::host
