#pragma once
// Releases that this machine does not take although they are newer:
//
//   a version that failed here, in its trial start before the swap or in its
//   first run after it, is written to a small file in the cache directory
//   ("ardovane-failed-versions", one version a line, the newest 16 kept);
//   an offer of that same version counts as no update, a newer one is tried;
//
//   a staged rollout: the release document's entry may carry "rollout"
//   (0-100, the share of machines in percent). A machine takes the release
//   only when its bucket, 0-99, is below that share. The bucket comes from a
//   hash of the machine's identity (/etc/machine-id, else the home
//   directory's path) with the offered version, so it stays the same from
//   one start to the next, and raising the share only brings machines in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/semver.hpp"

namespace ardovane::updater {

inline constexpr std::string_view failed_versions_file_name = "ardovane-failed-versions";

// <cache directory>/ardovane-failed-versions; nothing without a cache
// directory.
std::optional<std::filesystem::path> failed_versions_file();

bool has_failed(const std::filesystem::path& record, const Version& version);

// Adds the version (once) through a new file renamed over the old one; a
// record that cannot be written is passed over.
void record_failed(const std::filesystem::path& record, const Version& version);

// The first line of `machine_id_file` when it has one, else the home
// directory's path, else nothing.
std::optional<std::string> machine_identity(const std::filesystem::path& machine_id_file = "/etc/machine-id");

// 0-99, from BLAKE2b over the identity, a newline and the version's text.
unsigned rollout_bucket(std::string_view identity, const Version& version);

// Whether a release offered to `rollout` percent of machines reaches this
// one; a machine without an identity is in bucket 0.
bool in_rollout(unsigned rollout, const std::optional<std::string>& identity, const Version& version);

} // namespace ardovane::updater
