/*
 * Makes and removes the private directory an install works in. work_directory_candidates lists the
 * possible parents, and WorkDirectory::create makes a randomly named directory under a parent and
 * keeps it only if it lies on the requested device. The object owns its directory: the destructor
 * deletes the whole tree, which also clears away a rejected candidate.
 */
#include "updater/work_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "text/os_error.hpp"

namespace ardovane::updater {
namespace {

constexpr std::string_view not_same_mount = "temp directory is not on the same mount point as the AppImage";
constexpr int name_attempts = 64;

// An empty HOME counts as unset; the user database is asked then.
std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry yields 0 with `found` null, so both are tested. pw_dir points into
    // `buffer` and is copied into the path before that goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> cache_directory() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::filesystem::path(cache);
    auto home = home_directory();
    if (!home)
        return std::nullopt;
    return *home / ".cache";
}

std::string random_name() {
    static constexpr std::string_view characters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, characters.size() - 1);
    std::string name(work_directory_prefix);
    for (int index = 0; index < 6; ++index)
        name += characters[pick(generator)];
    return name;
}

std::expected<std::filesystem::path, std::string> make_directory_in(const std::filesystem::path& parent) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::filesystem::path path = parent / random_name();
        // mkdir never takes over an existing entry, so success means the directory is new. A taken
        // name is the one failure worth another try.
        if (mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(os_error_text(EEXIST));
}

} // namespace

std::vector<std::filesystem::path> work_directory_candidates(const std::filesystem::path& program_file) {
    std::vector<std::filesystem::path> candidates;
    const char* temporary = std::getenv("TMPDIR");
    candidates.emplace_back(temporary && *temporary ? temporary : "/tmp");
    if (auto cache = cache_directory())
        candidates.push_back(*cache);
    // A bare file name such as "player" has no parent part and stands for the current directory.
    std::filesystem::path parent = program_file.parent_path();
    candidates.push_back(parent.empty() ? std::filesystem::path(".") : parent);
    return candidates;
}

std::expected<WorkDirectory, std::string> WorkDirectory::create(dev_t device,
                                                                const std::filesystem::path& program_file) {
    for (const std::filesystem::path& parent : work_directory_candidates(program_file)) {
        auto made = make_directory_in(parent);
        if (!made)
            return std::unexpected(made.error());
        // From here the object owns the directory, so each error return below removes it too.
        WorkDirectory directory(std::move(*made));
        struct stat status {};
        if (stat(directory.path().c_str(), &status) != 0)
            return std::unexpected(os_error_text(errno));
        if (status.st_dev != device)
            continue; // removed by the destructor
        int result;
        // mkdir's mode is cut by the umask: 0277 would leave 0500. chmod is not, and sets 0700
        // exactly.
        do {
            result = chmod(directory.path().c_str(), 0700);
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            return std::unexpected(os_error_text(errno));
        return directory;
    }
    return std::unexpected(std::string(not_same_mount));
}

// The source is cleared explicitly because a moved-from path has no promised value; left set, its
// destructor would delete the directory now owned here.
WorkDirectory::WorkDirectory(WorkDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

WorkDirectory::~WorkDirectory() {
    if (path_.empty())
        return;
    // A failed removal is dropped, as a destructor has no way to report it.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace ardovane::updater
