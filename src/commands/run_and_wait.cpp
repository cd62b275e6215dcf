#include "commands/local.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ardovane::commands {

namespace {

const std::string start_failure = "Ошибка при запуске: ";
const std::string wait_failure = "Ошибка при ожидании конца: ";

std::string signal_name(int signal_number)
{
    const char* abbreviation = sigabbrev_np(signal_number);
    if (abbreviation == nullptr)
        return "";
    return std::string(" (SIG") + abbreviation + ")";
}

// A child that has no exit status because a signal ended it: the page shows
// this text, so it names the signal.
std::string signal_text(int signal_number)
{
    return wait_failure + "процесс завершён сигналом " + std::to_string(signal_number) +
           signal_name(signal_number);
}

std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> vector;
    vector.reserve(arguments.size() + 2);
    vector.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);
    return vector;
}

// The loader ignores SIGPIPE for its own sake; a started program gets the
// default action back, as if it had been started from a shell.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

std::expected<int, std::string> run_and_wait(const std::string& program,
                                             const std::vector<std::string>& arguments)
{
    auto vector = argument_vector(program, arguments);
    SpawnAttributes attributes;
    pid_t child = 0;
    // A path is used as given; only a bare name goes through PATH.
    bool is_path = program.find('/') != std::string::npos;
    auto spawn = is_path ? posix_spawn : posix_spawnp;
    int spawn_error = spawn(&child, program.c_str(), nullptr, attributes.get(), vector.data(), environ);
    if (spawn_error != 0)
        return std::unexpected(start_failure + os_error_text(spawn_error));

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(wait_failure + os_error_text(errno));
    }
    if (WIFSIGNALED(status))
        return std::unexpected(signal_text(WTERMSIG(status)));
    return WEXITSTATUS(status);
}

} // namespace ardovane::commands
