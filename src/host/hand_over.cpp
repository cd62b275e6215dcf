/*
 * Decides whether the process may turn into the waiter, prepares the waiter's arguments and
 * environment, and replaces the process image with it. The process id, signal state and optional
 * lock descriptor travel as environment variables, since nothing in memory outlives an exec.
 * `exec_from_memory` takes the prepared `WaiterStart` and comes back only with an error text, so
 * the caller goes on running after a failure.
 */
#include "host/hand_over.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

#include "os/descriptor.hpp"
#include "os/start_state.hpp"
#include "text/os_error.hpp"

// Kernels since 6.3 want memory files that may be executed to say so.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace ardovane::host {

namespace {

std::string hexadecimal(std::uint64_t value) {
    // Room enough: 64 bits take at most 16 hexadecimal digits and the final null byte.
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string read_proc_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    // Reads until the end of the stream, because files under /proc commonly report a size of 0. A
    // file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The pointers borrow from `strings`, which must stay alive and unchanged until the exec. The
// closing null pointer marks the end of the list for it.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& text : strings)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

std::optional<std::string> hand_over_refusal(std::optional<pid_t> launcher,
                                             const std::map<std::string, std::size_t, std::less<>>& running,
                                             std::size_t pool_tasks) {
    if (!launcher)
        return "no launcher is running";
    const std::map<std::string, std::size_t, std::less<>> alone{
        {"executelauncher", 1},
        {std::string(exit_after_launcher_module) + "." + std::string(exit_after_launcher_cmd), 1}};
    // The maps must match in names and counts, so a second `executelauncher` in flight also
    // refuses the hand-over.
    if (running != alone || pool_tasks != 2)
        return "other requests are running";
    return std::nullopt;
}

WaiterStart waiter_start(std::string_view command_line, std::string_view name, pid_t launcher,
                         const os::SignalState& signals, std::vector<std::string> environment,
                         std::optional<int> launcher_lock) {
    WaiterStart start;
    while (!command_line.empty()) {
        auto end = command_line.find('\0');
        start.arguments.emplace_back(command_line.substr(0, end));
        // Steps over the null byte, or to the end if the last argument has none. "a\0\0b\0" gives
        // "a", "" and "b", so empty arguments keep their place.
        command_line.remove_prefix(end == std::string_view::npos ? command_line.size() : end + 1);
    }
    if (start.arguments.empty())
        start.arguments.emplace_back(name);
    // Drops inherited entries with this prefix first, so that no name appears twice and no stale
    // lock number remains when `launcher_lock` is not given.
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ARDOVANE_WAITER_"); });
    environment.push_back("ARDOVANE_WAITER_PID=" + std::to_string(launcher));
    environment.push_back("ARDOVANE_WAITER_NAME=" + std::string(name));
    // Two hexadecimal masks with a space between: ignored 4096 and blocked 0 give "1000 0".
    environment.push_back("ARDOVANE_WAITER_SIGNALS=" + hexadecimal(signals.ignored) + " " +
                          hexadecimal(signals.blocked));
    if (launcher_lock)
        environment.push_back("ARDOVANE_WAITER_LAUNCHER_LOCK=" + std::to_string(*launcher_lock));
    start.environment = std::move(environment);
    return start;
}

WaiterStart waiter_start_for_this_process(pid_t launcher, std::optional<int> launcher_lock) {
    auto name = read_proc_file("/proc/self/comm");
    // The kernel ends the name with a newline, which would otherwise end up in the variable.
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return waiter_start(read_proc_file("/proc/self/cmdline"), name, launcher, os::start_signals(),
                        os::start_environment(), launcher_lock);
}

std::string exec_from_memory(std::span<const unsigned char> program, const WaiterStart& start) {
    // Sealing must be allowed at creation, or adding the seals below fails. Close-on-exec keeps
    // the descriptor out of the waiter; it also means the program must be a binary, as a script's
    // interpreter could no longer open it.
    int made = memfd_create("ardovane-waiter", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (made < 0 && errno == EINVAL) // a kernel that does not know the flag
        made = memfd_create("ardovane-waiter", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0)
        return "cannot create a memory file: " + os_error_text(errno);
    os::FileDescriptor file(made);
    // Writing has to come before the seals, which forbid it.
    if (auto written = os::write_all(file.get(), reinterpret_cast<const char*>(program.data()), program.size());
        !written)
        return "cannot write the memory file: " + os_error_text(written.error());
    // Nothing can change the program between here and the exec.
    if (fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return "cannot seal the memory file: " + os_error_text(errno);
    auto arguments = pointers(start.arguments);
    auto environment = pointers(start.environment);
    // An exec discards stdio buffers, so pending output is flushed first.
    std::fflush(nullptr);
    fexecve(file.get(), arguments.data(), environment.data());
    return "cannot execute the waiter: " + os_error_text(errno);
}

} // namespace ardovane::host
