#pragma once
// The trial start of a new program before it may replace the running one.
//
// The new AppImage is started from the install's work directory as
// `<program> --ardovane-trial`: it goes the whole way a start goes on this
// machine (its AppImage runtime, the system check, the loader's libraries,
// the toolkit on the player's display, the web engine with the page in a web
// view that is never shown, until the page's script runs), prints
// "ardovane-trial-ok <version>" as its last line on standard output and
// exits 0. It sends no request and writes nothing of the player's: its home
// and cache are the directory given here.
//
// It runs in a process group of its own, which is ended whatever the
// outcome, so that nothing it started outlives the trial. Nor does it outlive
// the loader: its first process gets SIGKILL when the loader ends, and the
// program on trial, told the loader's process and the limit
// (ARDOVANE_TRIAL_WATCH="PID MILLISECONDS"), ends its whole group when the
// loader is gone or the limit (and 2 s more) has passed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/semver.hpp"

namespace ardovane::updater {

inline constexpr std::string_view trial_option = "--ardovane-trial";
inline constexpr std::string_view trial_ok_word = "ardovane-trial-ok";
// Where a trial started by the installer keeps its home and cache.
inline constexpr std::string_view trial_home_variable = "ARDOVANE_TRIAL_HOME";
inline constexpr std::string_view trial_watch_variable = "ARDOVANE_TRIAL_WATCH";

struct TrialSettings {
    std::chrono::milliseconds limit = std::chrono::seconds(30);
    std::filesystem::path home; // made by the caller, removed with the work directory
};

struct TrialFailure {
    std::string reason;
    // It ran out of time or could not be started: the machine's state of the
    // moment more than the program's fault.
    bool transient = false;
    // The same in the words of the field report (field_report.hpp):
    // "SIGSEGV", "status-N", "timeout", "not-started"; a program that exits
    // 0 without passing is "status-0".
    std::string field_reason;
};

// Empty when the program passed: exit status 0 and the last line of its
// standard output "ardovane-trial-ok <expected>". Else the reason, e.g. "it
// ended by signal 11 (SIGSEGV)" or "it did not finish within 30 s", with
// the last line it wrote to standard error when there is one.
std::expected<void, TrialFailure> run_trial(const std::filesystem::path& program, const Version& expected,
                                            const TrialSettings& settings);

// The last non-empty line of `output`, without its line end.
std::string_view last_line(std::string_view output);

} // namespace ardovane::updater
