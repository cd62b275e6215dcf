#pragma once
// Releases that this machine does not take although they are newer:
//
//   a version that failed here, in its trial start before the swap or in its
//   first run after it, is written to a small file in the cache directory
//   ("ardovane-failed-versions", one version a line with the failure's kind,
//   time and cause, the newest 16 kept; src/waiter/watch.h). An offer of a
//   version that failed for good counts as no update, a newer one is tried.
//   A transient failure (a trial that ran out of time or could not be
//   started, a first run killed from outside) holds the version back for
//   24 h; then it is tried once more, and its next failure is final;
//
//   a staged rollout: the release document's entry may carry "rollout"
//   (0-100, the share of machines in percent). A machine takes the release
//   only when its bucket, 0-99, is below that share. The bucket comes from a
//   hash of the machine's identity (/etc/machine-id, else the home
//   directory's path) with the offered version, so it stays the same from
//   one start to the next, and raising the share only brings machines in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "text/semver.hpp"

namespace ardovane::updater {

inline constexpr std::string_view failed_versions_file_name = "ardovane-failed-versions";

// <cache directory>/ardovane-failed-versions; nothing without a cache
// directory.
std::optional<std::filesystem::path> failed_versions_file();

enum class FailureKind { final_failure, transient };

struct FailedVersion {
    FailureKind kind = FailureKind::final_failure;
    std::optional<std::int64_t> time; // seconds since the epoch; none in old lines
    std::string cause;                // empty when not known
};

// The version's line in the record, if any.
std::optional<FailedVersion> failed_version(const std::filesystem::path& record, const Version& version);

// Why an offer of `version` is not taken at `now` (seconds since the epoch)
// because of an earlier failure here: "version 3.5.0 failed on this machine
// before and is not taken again (CAUSE)", or "version 3.5.0 is held back
// until 2026-12-19 10:00:00 UTC after a transient failure on this machine
// (CAUSE)"; nothing when it is taken.
std::optional<std::string> failure_hold_reason(const std::filesystem::path& record, const Version& version,
                                               std::int64_t now);

// Adds a failure of the version through a new file renamed over the old one
// (a second failure of a version that failed transiently is final); a record
// that cannot be written is passed over.
void record_failed(const std::filesystem::path& record, const Version& version, FailureKind kind,
                   std::string_view cause);

// The first line of `machine_id_file` when it has one, else the home
// directory's path, else nothing.
std::optional<std::string> machine_identity(const std::filesystem::path& machine_id_file = "/etc/machine-id");

// 0-99, from BLAKE2b over the identity, a newline and the version's text.
unsigned rollout_bucket(std::string_view identity, const Version& version);

// Whether a release offered to `rollout` percent of machines reaches this
// one; a machine without an identity is in bucket 0.
bool in_rollout(unsigned rollout, const std::optional<std::string>& identity, const Version& version);

} // namespace ardovane::updater
