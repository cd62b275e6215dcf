// The runtime's install and renewal commands: the Java directory's lock, the
// signature's request, the download and the install beside what runs.

#include "commands/network.hpp"
#include "os/make_directories.hpp"
#include "text/os_error.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace ardovane::commands {

namespace {

// `missing` installs unless a usable runtime turns up; `renewal` replaces a working one and
// answers 0 where it cannot or need not.
enum class Need { missing, renewal };

// The order matters: take the lock, settle what an earlier run left, decide whether work is
// needed, download, install. Everything after the lock changes the Java directory or relies on its
// state, so the lock is held until the function returns.
std::expected<int, std::string> renew(Need need, const std::string& url, const std::string& path,
                                      const std::string& installed, const downloader::ClientSettings& client,
                                      const ProgressSink& progress, const DownloadSignatures& signatures,
                                      const Checkpoint& checkpoint, std::chrono::milliseconds wait) {
    // From "/j/jre/runtime.minisig" this takes "/j/jre" as the runtime path, "/j" as the Java
    // directory and "jre" as the name.
    std::filesystem::path runtime = std::filesystem::path(installed).parent_path();
    std::string java_dir = runtime.parent_path().string();
    RuntimeDirectory directory(java_dir, runtime.filename().string());
    if (auto made = os::make_directories(java_dir); !made)
        return std::unexpected(os_error_text(made.error()));
    auto lock = RuntimeLock::take(java_dir, wait);
    if (!lock && lock.error() == EWOULDBLOCK)
        return 0; // another start renews; this one runs on what is installed
    if (!lock)
        return std::unexpected("cannot lock the Java directory: " + os_error_text(lock.error()));
    // This comes before ready() because a move cut halfway leaves the runtime link pointing at
    // nothing until settle completes it.
    if (auto settled = directory.settle(checkpoint); !settled)
        return std::unexpected(settled.error());
    // An archive that a killed run left is never installed unchecked.
    unlink(path.c_str());
    unlink(kept_signature_path(path).c_str());
    // Another start may have installed the runtime while this one waited for the lock.
    if (need == Need::missing && directory.ready())
        return 0;
    // After settle, a real directory at the runtime path means that a process still runs from it.
    // It is checked before the download, so no archive is fetched that could not be installed.
    if (!directory.switchable()) {
        if (need == Need::renewal)
            return 0; // renewed once nothing runs from the older install
        return std::unexpected("the Java runtime at '" + directory.runtime_path() +
                               "' is in use and cannot be replaced while it runs");
    }

    // The checkpoint sees only percentages from 1 to 99, that is, a download under way; the
    // progress sink gets every value.
    auto downloading = [&](std::uint64_t percent) {
        if (percent > 0 && percent < 100 && checkpoint)
            checkpoint("download");
        if (progress)
            progress(percent);
    };
    std::optional<std::string> kept;
    std::string label;
    if (!signatures.required) {
        if (need == Need::renewal)
            return 0; // nothing to compare
        auto streamed = downloader::stream_to_file(client, url, path, downloading);
        if (!streamed)
            return std::unexpected(streamed.error());
        // Without a signature there is no signing time, so the current time in seconds names the
        // tree.
        label = std::to_string(std::time(nullptr));
    } else {
        auto signature = DownloadSignature::fetch(client, url, signatures.keys);
        if (!signature)
            return std::unexpected(signature.error());
        // A renewal needs a strictly newer offer. An install of a missing runtime skips this test
        // and has to pass only the check below, that the offer is not older.
        if (need == Need::renewal && !signature->newer_than(installed))
            return 0;
        if (auto not_older = signature->check_not_older(installed); !not_older)
            return std::unexpected(not_older.error());
        auto streamed =
            downloader::stream_to_file(client, url, path, downloading, signature->part_check(), signature->size());
        if (!streamed)
            return std::unexpected(streamed.error());
        // The text goes into the new tree itself, where the next renewal reads it through the
        // runtime link.
        kept = signature->text();
        label = std::to_string(signature->timestamp().value_or(0));
    }
    auto tree = directory.install(path, label, kept, checkpoint);
    // The archive is removed whether or not the install succeeded.
    unlink(path.c_str());
    if (!tree)
        return std::unexpected(tree.error());
    return 1;
}

} // namespace

std::expected<int, std::string> java_install(const std::string& url, const std::string& path,
                                             const std::string& installed, const downloader::ClientSettings& client,
                                             const ProgressSink& progress, const DownloadSignatures& signatures,
                                             const Checkpoint& checkpoint, std::chrono::milliseconds wait) {
    return renew(Need::missing, url, path, installed, client, progress, signatures, checkpoint, wait);
}

std::expected<int, std::string> java_update(const std::string& url, const std::string& path,
                                            const std::string& installed, const downloader::ClientSettings& client,
                                            const ProgressSink& progress, const DownloadSignatures& signatures,
                                            const Checkpoint& checkpoint) {
    // With a wait of zero the lock is tried once, so a renewal does not hold up the start behind
    // another one.
    return renew(Need::renewal, url, path, installed, client, progress, signatures, checkpoint,
                 std::chrono::milliseconds(0));
}

} // namespace ardovane::commands
