#include "main/trial.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "os/relaunch_watch.hpp"
#include "text/os_error.hpp"

namespace ardovane {

namespace {

constexpr std::chrono::milliseconds limit_grace = std::chrono::seconds(2);

[[noreturn]] void end_trial_group(const char* why) {
    std::fprintf(stderr, "Ardovane Loader trial: %s; the trial ends\n", why);
    std::fflush(stderr);
    // Process 0 addresses the caller's whole process group, this process included, so the message
    // has to be written before.
    kill(0, SIGKILL);
    std::_Exit(1);
}

} // namespace

void watch_trial_starter() {
    const char* text = std::getenv("ARDOVANE_TRIAL_WATCH");
    if (text == nullptr)
        return;
    // Copied first, because `text` points into the environment that unsetenv changes.
    std::string value(text);
    unsetenv("ARDOVANE_TRIAL_WATCH");
    char* end = nullptr;
    // strtoll reports an overflow only through errno, which it does not clear on success.
    errno = 0;
    long long starter = std::strtoll(value.c_str(), &end, 10);
    // In "4711 60000" the first number must end at the space and the second at the end of the
    // text. A malformed value means no watch.
    if (errno != 0 || *end != ' ' || starter <= 1)
        return;
    long long milliseconds = std::strtoll(end + 1, &end, 10);
    if (errno != 0 || *end != '\0' || milliseconds <= 0)
        return;
    // A limit of 60000 ms gives a deadline 62 s from now, on a clock that changes of the system
    // time do not move.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds) + limit_grace;
    // The handle stays bound to this process even if its number is used again. Errors other than
    // ESRCH leave it negative, and the thread then polls by number.
    int handle = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(starter), 0));
    if (handle < 0 && errno == ESRCH)
        end_trial_group("the updater that started it is gone");
    std::thread([handle, starter, deadline] {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                end_trial_group("it did not finish within its limit");
            // Without process handles (an old kernel) the starter is looked
            // for five times a second.
            int wait = static_cast<int>(std::min<long long>(left.count(), handle >= 0 ? left.count() : 200));
            if (handle >= 0) {
                pollfd watched{handle, POLLIN, 0};
                // A process handle becomes readable when the process ends. On a timeout or an
                // interrupted wait the loop works out the remaining time again.
                if (poll(&watched, 1, wait) > 0)
                    end_trial_group("the updater that started it is gone");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                // Signal 0 only tests for existence; an error other than ESRCH, such as EPERM,
                // does not mean the process is gone.
                if (kill(static_cast<pid_t>(starter), 0) != 0 && errno == ESRCH)
                    end_trial_group("the updater that started it is gone");
            }
        }
    }).detach();
}

bool trial_requested(int argc, char** argv) {
    for (int index = 1; index < argc; ++index)
        if (std::string_view(argv[index]) == trial_argument)
            return true;
    return false;
}

std::expected<TrialHome, std::string> TrialHome::make() {
    std::string path;
    bool owned = false;
    if (const char* given = std::getenv("ARDOVANE_TRIAL_HOME"); given && *given == '/') {
        path = given;
        // The updater may have made the directory already, so EEXIST is no failure.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected("cannot make the trial's home " + path + ": " + os_error_text(errno));
    } else {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/ardovane-trial-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so `pattern` then holds the real
        // path.
        if (mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("cannot make the trial's home in " + pattern + ": " + os_error_text(errno));
        path = std::move(pattern);
        owned = true;
    }
    unsetenv("ARDOVANE_TRIAL_HOME");
    setenv("HOME", path.c_str(), 1);
    for (auto [variable, name] : {std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                  std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"}})
        setenv(variable, (path + name).c_str(), 1);
    return TrialHome(std::move(path), owned);
}

// The source gives up ownership, or its destructor would remove the directory the new object still
// uses.
TrialHome::TrialHome(TrialHome&& other) noexcept : path_(std::move(other.path_)), owned_(other.owned_) {
    other.owned_ = false;
}

TrialHome::~TrialHome() {
    remove();
}

// Can be called repeatedly. The end of a trial calls it directly, because std::_Exit runs no
// destructors.
void TrialHome::remove() {
    if (!owned_)
        return;
    owned_ = false;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void PageWindow::show() {
    if (on_show_) {
        on_show_();
        return;
    }
    window_.show();
    os::prove_page_shown();
}

// Does nothing on trial, because presenting a hidden GTK window would show it.
void PageWindow::focus() {
    if (!on_show_)
        window_.focus();
}

} // namespace ardovane
