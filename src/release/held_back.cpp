/*
 * Decides whether this machine must leave an offered release alone, from two independent sources:
 * a record of earlier failures, searched line by line, and a hash bucket compared with the rollout
 * share. failed_version turns a line into kind, time and cause, and failure_hold_reason relies on
 * it to give a transient failure only together with a time. A record that is absent or unreadable
 * counts as one without failures.
 */
#include "release/held_back.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sodium.h>

#include "os/descriptor.hpp"
#include "os/home_directory.hpp"
#include "waiter/watch.h"

namespace ardovane::updater {
namespace {

constexpr std::size_t record_limit = 4096;

// The lines of the record, as they are.
std::vector<std::string> read_record(const std::filesystem::path& record) {
    std::vector<std::string> versions;
    os::FileDescriptor file(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return versions;
    std::string text(record_limit, '\0');
    ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got <= 0)
        return versions;
    text.resize(static_cast<std::size_t>(got));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            versions.push_back(line);
    return versions;
}

} // namespace

std::optional<std::filesystem::path> failed_versions_file() {
    auto cache = os::cache_directory();
    if (!cache)
        return std::nullopt;
    return std::filesystem::path(*cache) / failed_versions_file_name;
}

std::optional<FailedVersion> failed_version(const std::filesystem::path& record, const Version& version) {
    const std::string& text = version.text();
    for (const std::string& line : read_record(record)) {
        // The version must be the whole first word: for 3.5.0, a line starting with 3.5.0-rc1 has
        // a dash where the space or the end should be and is skipped.
        if (!line.starts_with(text) || (line.size() > text.size() && line[text.size()] != ' '))
            continue;
        // VERSION KIND TIME CAUSE; the version alone is a final failure.
        FailedVersion failed;
        std::istringstream fields(line.substr(text.size()));
        std::string kind;
        std::int64_t time = 0;
        if (!(fields >> kind))
            return failed;
        // Any other word leaves the default, so an unknown kind counts as final.
        if (kind == "transient")
            failed.kind = FailureKind::transient;
        // If no number follows, the stream stays failed, the cause below remains empty and the
        // failure ends up final.
        if (fields >> time)
            failed.time = time;
        std::getline(fields >> std::ws, failed.cause);
        if (failed.cause == "-")
            failed.cause.clear();
        // A transient line without its time cannot be timed: it counts as final.
        if (!failed.time)
            failed.kind = FailureKind::final_failure;
        return failed;
    }
    return std::nullopt;
}

std::optional<std::string> failure_hold_reason(const std::filesystem::path& record, const Version& version,
                                               std::int64_t now) {
    auto failed = failed_version(record, version);
    if (!failed)
        return std::nullopt;
    std::string cause = failed->cause.empty() ? "" : " (" + failed->cause + ")";
    if (failed->kind == FailureKind::final_failure)
        return "version " + version.text() + " failed on this machine before and is not taken again" + cause;
    // The time is present here, since failed_version makes a transient failure without one final.
    // The hold ends on the exact second: with a wait of 86400 s, a failure at 1000 is still held
    // at 87399 and free at 87400.
    std::int64_t until = *failed->time + failed_record_retry_seconds;
    if (now >= until)
        return std::nullopt; // its one more try
    std::time_t shown = static_cast<std::time_t>(until);
    std::tm parts{};
    char when[32] = "";
    // gmtime_r returns null when the year does not fit its field; the message then goes out
    // without a date.
    if (gmtime_r(&shown, &parts))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return "version " + version.text() + " is held back until " + when + " after a transient failure on this machine" +
           cause;
}

void record_failed(const std::filesystem::path& record, const Version& version, FailureKind kind,
                   std::string_view cause) {
    // One writer of the record for the installer and the relaunch's watch.
    (void)record_failed_version(record.c_str(), version.text().c_str(), kind == FailureKind::transient ? 1 : 0,
                                std::string(cause).c_str(), static_cast<long long>(std::time(nullptr)));
}

std::optional<std::string> machine_identity(const std::filesystem::path& machine_id_file) {
    std::ifstream file(machine_id_file);
    std::string line;
    if (file && std::getline(file, line)) {
        // Trailing blanks would change the hash and with it the bucket. A line of nothing else
        // falls through to the home directory.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            return line;
    }
    return os::home_directory();
}

unsigned rollout_bucket(std::string_view identity, const Version& version) {
    std::string input(identity);
    input += '\n';
    // With the version in the input, a machine's bucket is drawn anew for each release, so the
    // same machines are not the first every time.
    input += version.text();
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr,
                       0);
    // The first eight bytes are joined highest first, so the result does not depend on the
    // machine's byte order. A value of 357 gives bucket 57.
    std::uint64_t value = 0;
    for (int index = 0; index < 8; ++index)
        value = value << 8 | hash[index];
    return static_cast<unsigned>(value % 100);
}

bool in_rollout(unsigned rollout, const std::optional<std::string>& identity, const Version& version) {
    unsigned bucket = identity ? rollout_bucket(*identity, version) : 0;
    // Bucket 57 is left out at 50 percent and taken at 60; a share of 0 reaches no machine and 100
    // reaches all. A machine without an identity is in from 1 percent on.
    return bucket < rollout;
}

} // namespace ardovane::updater
