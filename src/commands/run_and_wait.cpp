#include "commands/local.hpp"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>

#include "os/start_state.hpp"

namespace ardovane::commands {

namespace {

const std::string start_failure = "Ошибка при запуске: ";
const std::string wait_failure = "Ошибка при ожидании конца: ";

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

} // namespace

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    return run_and_wait(program, arguments, {});
}

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::function<void(pid_t)>& started) {
    auto child = os::spawn_child(program, arguments);
    if (!child)
        return std::unexpected(start_failure + os_error_text(child.error()));
    if (started)
        started(*child);

    int status = 0;
    while (waitpid(*child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(wait_failure + os_error_text(errno));
    }
    if (WIFSIGNALED(status))
        return std::unexpected(signal_text(WTERMSIG(status)));
    return WEXITSTATUS(status);
}

} // namespace ardovane::commands
