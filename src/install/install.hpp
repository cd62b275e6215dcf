#pragma once
// The update install: download the package named by the update record,
// verify its minisign signature, put the new AppImage in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/linux_install.hpp"
#include "install/package.hpp"
#include "net/http_client.hpp"
#include "release/check.hpp"
#include "signing/key_ring.hpp"

namespace ardovane::updater {

inline constexpr std::string_view not_an_appimage_text =
    "Cannot run updater on this Linux package. Currently only an AppImage can be updated.";

// The package download fails when fewer than 8 KiB arrived in the last
// minute, and after half an hour in all.
inline const TransferLimits default_download_limits{
    .total = std::chrono::minutes(30),
    .window = std::chrono::seconds(60),
    .window_bytes = 8192,
};

inline constexpr std::chrono::seconds default_install_budget = std::chrono::minutes(5);

struct InstallSettings {
    std::optional<std::filesystem::path> appimage; // APPIMAGE as read at start
    KeyRing keys;                                  // the update keys the loader carries
    std::uint64_t max_package_bytes = 1ULL << 30;
    CertificateStore certificates;
    TransferLimits download_limits = default_download_limits;
    // The trial start of the new program before the swap (trial.hpp); the
    // previous program is kept for the relaunch until the new one has
    // proved itself, and a version that fails is written to `failed_record`.
    bool trial = true;
    std::chrono::milliseconds trial_limit = std::chrono::seconds(30);
    std::optional<std::filesystem::path> failed_record;
    // Where the outcome goes for the next update check (field_report.hpp):
    // a failed trial, a refusal, and (through the relaunch's watch) the
    // proof or the rollback; none when reports are off.
    std::optional<std::filesystem::path> field_report;
    // How long the new image's kept tree may take to be made before the
    // relaunch (the relaunch then mounts the image as before).
    std::chrono::milliseconds prepare_limit = std::chrono::seconds(120);
    // Every transfer of the install ends when slower than this.
    MinimumSpeed minimum_speed;
    // The whole install, index, ranges and package together: past it the
    // install is abandoned, its work directory removed, nothing changed.
    std::chrono::milliseconds budget = default_install_budget;
    // The server and its mirrors: every address of the offer on the server
    // may be answered by a mirror, and is checked alike.
    std::shared_ptr<const net::Origins> origins;
};

// "the update did not end within its budget of 300 s; nothing was changed"
std::string budget_text(std::chrono::milliseconds budget);

// Before the package is asked for: the signature the release document gives
// for it (of those it gives, the one made by a carried key) must verify (format, key identifier, global signature)
// and its trusted comment name the offered version and the package's file
// name, when it names them. Gives the package's length when the comment
// names it (size:), which then bounds the download: a package is held in
// memory up to its signed length, never more.
std::expected<std::optional<std::uint64_t>, std::string> check_package_signature(const UpdateRecord& record,
                                                                                 const KeyRing& keys);

struct InstallEvents {
    // "PENDING", then "DONE" (error empty) or "ERROR" with the text.
    std::function<void(std::string_view status, std::optional<std::string> error)> status;
    ProgressHandler progress;
    // The whole-number share of the install done: up to 90 while bytes are
    // fetched (by blocks, or the package), then the trial start and the
    // new image's kept tree; told when it changes. An update by blocks that
    // fails starts again from 0 with the package.
    std::function<void(unsigned percent)> percent;
    InstallObserver observer; // optional; also told "blocks-refused" with the reason
};

// Sends "PENDING", runs the install and ends with "DONE" or "ERROR".
void install_update(const UpdateRecord& record, const InstallSettings& settings, const InstallEvents& events);

// The steps between "PENDING" and the last status: gate, download, verify,
// swap. When the release offers an update by blocks, that is tried first
// (delta_install.hpp); when it fails, the package is installed instead. Only
// https addresses are fetched. Nothing on disk changes before the verified
// program is written, and the program file only when the new program passes
// its checks (linux_install.hpp).
std::expected<void, std::string> run_install(const UpdateRecord& record, const InstallSettings& settings,
                                             const InstallEvents& events);

} // namespace ardovane::updater
