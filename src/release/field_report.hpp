#pragma once
// A report from the field: the outcome of the loader's last update attempt
// travels, once, as the query of its next update check,
//
//   /update/linux/<current>?event=<event>&offered=<version>&reason=<reason>
//
// so that the operator's access log tells a machine that failed from one
// that was held back (tools/rollout-report counts them). The events and
// reasons are a closed set:
//
//   installed                         the new version proved itself after
//                                     its relaunch (no reason)
//   trial-failed                      its trial start: a signal's name
//                                     ("SIGSEGV"), "status-N", "timeout",
//                                     "not-started"
//   rolled-back                       its first run, after the swap: the
//                                     same, or "no-page", "deadline"
//   refused                           the install refused it: "signature",
//                                     "budget", "space", "older"
//   jar-refused, runtime-refused      a download refused the jar or the
//                                     runtime: "signature", "older", "size"
//
// `offered` is the version offered (for a jar or runtime: this loader's
// own). Nothing else is sent: no identifier, path, home, machine id or time.
// The outcome waits in a small file beside the record of failed versions
// (one line, written whole; only the newest is kept, src/waiter/field_report.h)
// until a server answered the check that carried it. A build with
// ARDOVANE_FIELD_REPORTS=off writes and sends none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ardovane::updater {

inline constexpr std::string_view field_report_file_name = "ardovane-field-report";

struct FieldReport {
    std::string event;
    std::string offered;
    std::string reason; // empty: none
    bool operator==(const FieldReport&) const = default;
};

// <cache directory>/ardovane-field-report; nothing without a cache directory.
std::optional<std::filesystem::path> field_report_file();

// Whether the report is one of the closed set, its offered version a
// semantic version.
bool known_field_report(const FieldReport& report);

// Keeps `report` at `file` in place of the one there; one that cannot be
// written is passed over.
void record_field_report(const std::filesystem::path& file, const FieldReport& report);

// The report kept at `file`, when there is one of the closed set.
std::optional<FieldReport> read_field_report(const std::filesystem::path& file);

// Removes the report at `file` once `sent` went out, unless a newer outcome
// took its place meanwhile.
void remove_field_report(const std::filesystem::path& file, const FieldReport& sent);

// "event=trial-failed&offered=3.4.2&reason=SIGSEGV" (no reason: no
// "reason="), each value percent-encoded.
std::string field_report_query(const FieldReport& report);

// The reason for an end by signal ("SIGSEGV") and for an exit status
// ("status-1").
std::string signal_reason(int number);
std::string status_reason(int status);

} // namespace ardovane::updater
