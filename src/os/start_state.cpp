#include "os/start_state.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/start_signals.hpp"

extern char** environ;

namespace ardovane::os {

namespace {

std::optional<std::vector<std::string>>& captured_environment() {
    static std::optional<std::vector<std::string>> environment;
    return environment;
}

int start_directory = -1;

// The signals the parent ignored, which stay ignored for the children
// (bit N-1 for signal N); nothing when no start state was captured.
std::uint64_t ignored_at_start = 0;

// The variables the AppImage runtime sets for the loader; they describe the
// loader's image, which is gone once the loader ends.
constexpr std::string_view image_variables[] = {"APPIMAGE", "APPDIR", "ARGV0", "OWD"};

bool is_image_variable(std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (auto variable : image_variables)
        if (name == variable)
            return true;
    return false;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!is_image_variable(*entry))
            environment.emplace_back(*entry);
    return environment;
}

void capture_ignored_signals() {
    capture_start_signals();
    ignored_at_start = start_signals().ignored & ~(std::uint64_t{1} << (SIGCHLD - 1));
}

bool ignored_for_children(int number) {
    return number >= 1 && number <= 64 && (ignored_at_start >> (number - 1)) & 1;
}

// Pointers into `strings`, ended by a null pointer, as exec wants them.
std::vector<char*> pointer_vector(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Every signal that can be caught or ignored goes back to its default action
// in the child, except those the loader's parent ignored, and the child
// blocks none.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        // Every bit: sigfillset leaves out the two signals the C library keeps
        // for its threads, and posix_spawn would then leave them ignored in
        // the child (they stay so across exec).
        sigset_t defaults;
        std::memset(&defaults, 0xff, sizeof defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        for (int number = 1; number < NSIG; ++number)
            if (ignored_for_children(number))
                sigdelset(&defaults, number);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        sigset_t nothing_blocked;
        sigemptyset(&nothing_blocked);
        posix_spawnattr_setsigmask(&attributes_, &nothing_blocked);
        posix_spawnattr_setflags(&attributes_, flags_);
    }
    void lead_process_group() {
        posix_spawnattr_setpgroup(&attributes_, 0);
        flags_ |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setflags(&attributes_, flags_);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    short flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
};

// The start with a parent-death signal, which posix_spawn cannot set: a fork
// whose child, in a process with other threads, makes only calls that are
// safe there before its exec. An exec failure comes back over a pipe.
std::expected<pid_t, int> fork_child(const std::string& program, char* const* arguments, char* const* environment,
                                     const ChildOptions& options) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    bool is_path = program.find('/') != std::string::npos;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(error);
    }
    if (child == 0) {
        auto fail = [&](int error) {
            (void)!::write(report[1], &error, sizeof error);
            _exit(127);
        };
        if (options.own_process_group && setpgid(0, 0) != 0)
            fail(errno);
        if (prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
            fail(errno);
        // The starter may have ended before the signal was set.
        if (getppid() != parent)
            fail(ESRCH);
        reset_signals_in_child();
        enter_start_directory_in_child();
        if (options.no_input) {
            int input = ::open("/dev/null", O_RDONLY);
            if (input < 0 || dup2(input, STDIN_FILENO) < 0)
                fail(errno);
            if (input != STDIN_FILENO)
                ::close(input);
        }
        for (auto [from, to] : options.descriptors) {
            if (from == to) {
                int flags = fcntl(from, F_GETFD);
                if (flags < 0 || fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) != 0)
                    fail(errno);
            } else if (dup2(from, to) < 0) {
                fail(errno);
            }
        }
        if (is_path)
            execve(program.c_str(), arguments, environment);
        else
            execvpe(program.c_str(), arguments, environment);
        fail(errno);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do
        got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return child;
}

} // namespace

void capture_start_state() {
    auto& environment = captured_environment();
    if (!environment) {
        environment = current_environment();
        capture_ignored_signals();
    }
    if (start_directory < 0)
        start_directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool enter_start_directory_on_this_thread() {
    if (start_directory < 0)
        return false;
    // Without file-system attributes of its own the thread would move every
    // thread of the process.
    if (unshare(CLONE_FS) != 0)
        return false;
    return fchdir(start_directory) == 0;
}

std::string start_directory_path() {
    if (start_directory < 0)
        return {};
    std::string link = "/proc/self/fd/" + std::to_string(start_directory);
    std::string path(4096, '\0');
    ssize_t length = readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/')
        return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::vector<std::string> start_environment() {
    const auto& environment = captured_environment();
    return environment ? *environment : current_environment();
}

void reset_signals_in_child() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP && !ignored_for_children(number))
            sigaction(number, &action, nullptr);
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    sigprocmask(SIG_SETMASK, &nothing_blocked, nullptr);
}

void enter_start_directory_in_child() {
    if (start_directory >= 0)
        (void)fchdir(start_directory);
}

void make_children_waitable() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& arguments) {
    return spawn_child(program, arguments, ChildOptions{});
}

std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& arguments,
                                      const ChildOptions& options) {
    std::vector<std::string> argument_strings;
    argument_strings.reserve(arguments.size() + 1);
    argument_strings.push_back(program);
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    auto argument_vector = pointer_vector(argument_strings);
    auto environment = start_environment();
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::erase_if(environment, [&](const std::string& entry) {
        for (const auto& name : options.unset_environment)
            if (name_of(entry) == name)
                return true;
        for (const auto& added : options.set_environment)
            if (name_of(entry) == name_of(added))
                return true;
        return false;
    });
    environment.insert(environment.end(), options.set_environment.begin(), options.set_environment.end());
    auto environment_vector = pointer_vector(environment);

    if (options.parent_death_signal != 0)
        return fork_child(program, argument_vector.data(), environment_vector.data(), options);

    SpawnAttributes attributes;
    if (options.own_process_group)
        attributes.lead_process_group();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start_directory >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, start_directory);
    if (options.no_input)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The C library clears close-on-exec when a descriptor goes onto itself.
    for (auto [from, to] : options.descriptors)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    bool is_path = program.find('/') != std::string::npos;
    auto spawn = is_path ? posix_spawn : posix_spawnp;
    pid_t child = 0;
    int error =
        spawn(&child, program.c_str(), &actions, attributes.get(), argument_vector.data(), environment_vector.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected(error);
    return child;
}

} // namespace ardovane::os
