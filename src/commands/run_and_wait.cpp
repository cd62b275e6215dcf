/*
 * Runs a child program to its end and turns the outcome into an exit status or a text for the
 * page. The child is spawned, reported through `started`, watched against the limit if there is
 * one, and then reaped by waitpid. ends_within only observes the end and leaves the reaping to
 * run_and_wait, which keeps the process id valid for the kill.
 */
#include "commands/local.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "os/start_state.hpp"

namespace ardovane::commands {

namespace {

const std::string start_failure = "Ошибка при запуске: ";
const std::string wait_failure = "Ошибка при ожидании конца: ";

// Signal 9 gives " (SIGKILL)"; a number without an abbreviation gives an empty string, so the text
// then carries the number alone.
std::string signal_name(int signal_number) {
    const char* abbreviation = sigabbrev_np(signal_number);
    if (abbreviation == nullptr)
        return "";
    return std::string(" (SIG") + abbreviation + ")";
}

// A child that has no exit status because a signal ended it: the page shows
// this text, so it names the signal.
std::string signal_text(int signal_number) {
    return wait_failure + "процесс завершён сигналом " + std::to_string(signal_number) + signal_name(signal_number);
}

// Whole seconds are shown as seconds: 60000 gives "60 с", while 1500 gives "1500 мс".
std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " с";
    return std::to_string(duration.count()) + " мс";
}

// Whether `child` has ended (and can be reaped) within `limit`.
bool ends_within(pid_t child, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (descriptor >= 0) {
        pollfd ended{.fd = descriptor, .events = POLLIN, .revents = 0};
        int ready = 0;
        // The time left is worked out anew after each interruption, so signals do not stretch the
        // limit. It is clamped to 0 because a negative timeout makes poll wait without end.
        while ((ready = poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left().count(), 0)))) < 0 &&
               errno == EINTR) {
        }
        ::close(descriptor);
        return ready > 0;
    }
    // A kernel without pidfd: look every 10 ms.
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for waitpid to collect. With WNOHANG the call also
        // succeeds while the child still runs, and si_pid then stays 0.
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            return true;
        if (left().count() <= 0)
            return false;
        std::this_thread::sleep_for(std::min(left(), std::chrono::milliseconds(10)));
    }
}

} // namespace

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                                             std::optional<std::chrono::milliseconds> limit,
                                             const std::function<void(pid_t)>& started) {
    auto child = os::spawn_child(program, arguments);
    if (!child)
        return std::unexpected(start_failure + os_error_text(child.error()));
    if (started)
        started(*child);

    bool killed = false;
    if (limit && !ends_within(*child, *limit)) {
        kill(*child, SIGKILL);
        killed = true;
    }

    int status = 0;
    while (waitpid(*child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(wait_failure + os_error_text(errno));
    }
    // Tested before the signal case, or a timeout would be reported as an end by SIGKILL.
    if (killed)
        return std::unexpected(wait_failure + "процесс не завершился за " + duration_text(*limit) + " и остановлен");
    if (WIFSIGNALED(status))
        return std::unexpected(signal_text(WTERMSIG(status)));
    return WEXITSTATUS(status);
}

} // namespace ardovane::commands
