/*
 * Starts a program as a child process, gathers both its output streams through pipes and judges it
 * by how it ended and by its last line on standard output. run_trial polls, drains the pipes and
 * asks for the child's end until it has ended or the limit has passed. Then it kills the child's
 * process group, reaps the child if that is still to be done, and drains the pipes once more
 * before it reads the verdict.
 */
#include "install/trial.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/start_state.hpp"
#include "release/field_report.hpp"
#include "text/os_error.hpp"
#include "text/utf8.hpp"

namespace ardovane::updater {
namespace {

using Clock = std::chrono::steady_clock;

// What the trial wrote is kept up to this much (the end of it).
constexpr std::size_t kept_output = 16 * 1024;

// Cuts from the front, because the verdict and the last error line stand at the end. With 16384
// bytes kept, a read of 4096 makes 20480 for a moment, then the oldest 4096 go.
void keep_tail(std::string& kept, const char* data, std::size_t size) {
    kept.append(data, size);
    if (kept.size() > kept_output)
        kept.erase(0, kept.size() - kept_output);
}

// Reads what is there without waiting; false once the pipe has ended.
bool read_available(int descriptor, std::string& kept) {
    std::array<char, 4096> buffer;
    for (;;) {
        ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got > 0) {
            keep_tail(kept, buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // EAGAIN means that a writer still has the pipe open but nothing is there now. A read of 0
        // is the end, and another error is treated like it.
        return got < 0 && errno == EAGAIN;
    }
}

// sigabbrev_np returns null for a number without a name, and the text is then the number alone; 9
// gives "signal 9 (SIGKILL)".
std::string signal_text(int number) {
    std::string text = "signal " + std::to_string(number);
    if (const char* name = sigabbrev_np(number))
        text += std::string(" (SIG") + name + ")";
    return text;
}

// The cut at 300 bytes can fall inside a UTF-8 character, so the conversion comes after it.
// Without error output the reason stays as it is.
std::string with_error_line(std::string reason, const std::string& errors) {
    auto line = last_line(errors);
    if (!line.empty())
        reason += "; its last error line: " + utf8_lossy(std::string(line.substr(0, 300)));
    return reason;
}

// A pipe whose reading end does not block; both ends close with it.
struct Pipe {
    // -1 marks an end that is not open; a failed pipe2 leaves both so, which is how run_trial
    // notices it.
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        read = ends[0];
        write = ends[1];
        // Set on the reading end alone: passed to pipe2, the flag would also reach the program's
        // own standard output, whose writes would then fail on a full pipe.
        fcntl(read, F_SETFL, O_NONBLOCK);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_writing();
        if (read >= 0)
            ::close(read);
    }
    void close_writing() {
        if (write >= 0)
            ::close(write);
        // Keeps the destructor from closing the number again, which may by then belong to another
        // file.
        write = -1;
    }
};

} // namespace

// "a\nok\r\n\n" gives "ok", and output without a line break comes back whole. The result points
// into the caller's text and lasts no longer than that.
std::string_view last_line(std::string_view output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.remove_suffix(1);
    auto start = output.rfind('\n');
    return start == std::string_view::npos ? output : output.substr(start + 1);
}

std::expected<void, TrialFailure> run_trial(const std::filesystem::path& program, const Version& expected,
                                            const TrialSettings& settings) {
    auto failed = [](std::string reason, std::string field_reason, bool transient = false) {
        return std::unexpected(TrialFailure{std::move(reason), transient, std::move(field_reason)});
    };
    Pipe output, errors;
    if (output.read < 0 || errors.read < 0)
        return failed("it could not be started: no pipe for its output: " + os_error_text(errno), "not-started", true);
    os::ChildOptions options{
        .descriptors = {{output.write, STDOUT_FILENO}, {errors.write, STDERR_FILENO}},
        .no_input = true,
        .own_process_group = true,
        .set_environment = {std::string(trial_home_variable) + "=" + settings.home.native(),
                            std::string(trial_watch_variable) + "=" + std::to_string(getpid()) + " " +
                                std::to_string(settings.limit.count())},
        .unset_environment = {},
        .parent_death_signal = SIGKILL,
    };
    auto child = os::spawn_child(program.native(), {std::string(trial_option)}, options);
    // While this process held the writing ends too, the pipes could not report their end.
    output.close_writing();
    errors.close_writing();
    if (!child)
        return failed("it could not be started: " + os_error_text(child.error()), "not-started", true);

    std::string out_text, error_text;
    bool out_open = true, errors_open = true;
    auto deadline = Clock::now() + settings.limit;
    int status = 0;
    bool ended = false;
    for (;;) {
        // poll skips a negative descriptor. A stream that has ended would otherwise wake it at
        // once on each round and turn the wait into a busy loop.
        std::array<pollfd, 2> watched{
            {{out_open ? output.read : -1, POLLIN, 0}, {errors_open ? errors.read : -1, POLLIN, 0}}};
        // The 100 ms bound lets the loop notice the child's exit and the deadline even when
        // nothing is written. The result can go unread, since the reads below do not block.
        poll(watched.data(), watched.size(), 100);
        if (out_open)
            out_open = read_available(output.read, out_text);
        if (errors_open)
            errors_open = read_available(errors.read, error_text);
        pid_t waited = waitpid(*child, &status, WNOHANG);
        if (waited == *child) {
            ended = true;
            break;
        }
        if (waited < 0 && errno != EINTR)
            break;
        if (Clock::now() >= deadline)
            break;
    }
    // Whatever it started (the engine's processes) ends with it.
    kill(-*child, SIGKILL);
    // The child has just been killed, so this wait may block; it reaps the child. The status then
    // tells of our own SIGKILL, which is why `ended` and not `status` decides on the timeout
    // below.
    if (!ended) {
        while (waitpid(*child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What was written between the last read and the exit still lies in the pipes, possibly the
    // verdict line itself.
    read_available(output.read, out_text);
    read_available(errors.read, error_text);

    if (!ended) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.limit).count();
        return failed(with_error_line("it did not finish within " + std::to_string(seconds) + " s", error_text),
                      "timeout", true);
    }
    // Comes before the exit status, since WEXITSTATUS has a meaning only for a process that exited
    // by itself.
    if (WIFSIGNALED(status))
        return failed(with_error_line("it ended by " + signal_text(WTERMSIG(status)), error_text),
                      signal_reason(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0)
        return failed(with_error_line("it ended with status " + std::to_string(WEXITSTATUS(status)), error_text),
                      status_reason(WEXITSTATUS(status)));
    // The whole line must match. If 1.4.0 is expected, a report of 1.4.1 has the right word and
    // falls through to the last failure, which quotes it.
    std::string wanted = std::string(trial_ok_word) + " " + expected.text();
    auto line = last_line(out_text);
    if (line == wanted)
        return {};
    if (!line.starts_with(std::string(trial_ok_word) + " "))
        return failed(with_error_line("its last line on standard output was not \"" + wanted + "\"", error_text),
                      status_reason(0));
    return failed("it reported \"" + utf8_lossy(std::string(line.substr(0, 100))) + "\" instead of \"" + wanted + "\"",
                  status_reason(0));
}

} // namespace ardovane::updater
