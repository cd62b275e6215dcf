#pragma once
// The updater on the event channel: a check request starts a check on the
// worker pool; a check that finds a newer version arms a one-time listener
// for the install request, bound to what the check found.
//
//   page -> shell  "ardovane://update"                 (check request)
//   shell -> page  "ardovane://update-available"       {version, date, body}
//   page -> shell  "ardovane://update-install"         (install request)
//   shell -> page  "ardovane://update-status"          {status, error}
//   shell -> page  "ardovane://update-download-progress" {chunkLength, contentLength}
//   shell -> page  "ardovane://update-install-progress"  {percent}: the share of
//                  the install's bytes fetched, each time its whole number changes

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/event_channel.hpp"
#include "bridge/worker_pool.hpp"
#include "release/check.hpp"
#include "signing/key_ring.hpp"

namespace ardovane::updater {

inline constexpr std::string_view check_request_event = "ardovane://update";
inline constexpr std::string_view update_available_event = "ardovane://update-available";
inline constexpr std::string_view install_request_event = "ardovane://update-install";
inline constexpr std::string_view update_status_event = "ardovane://update-status";
inline constexpr std::string_view download_progress_event = "ardovane://update-download-progress";
inline constexpr std::string_view install_progress_event = "ardovane://update-install-progress";

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // stored, percent-encoded: {update_endpoint(server_origin)}
    std::string current_version;         // "3.4.1"
    KeyRing keys;                        // the update keys the loader carries
    std::optional<std::string> appimage; // APPIMAGE as read at start
    std::expected<std::filesystem::path, std::string> executable_path = running_executable();
    std::uint64_t max_package_bytes = 1ULL << 30;
    CertificateStore certificates;                                    // certificate_store_from_environment() at start
    bool trial = true;                                                // the new program starts on trial
    std::chrono::milliseconds trial_limit = std::chrono::seconds(30); // and has this long
    MinimumSpeed minimum_speed; // of every transfer: check, index, ranges, package
    std::chrono::milliseconds install_budget = std::chrono::minutes(5);
    // The outcome of each update attempt is kept for the next check, which
    // sends it (release/field_report.hpp); off: none is written or sent.
    bool field_reports = true;
    std::shared_ptr<const net::Origins> origins; // the server and its mirrors; none: URLs as given
};

// Registers the check-request listener. Call it once at start, on the main
// thread. `events` and `pool` must outlive every task it starts.
void arm_update_listener(EventChannel& events, WorkerPool& pool, UpdaterConfig config);

} // namespace ardovane::updater
