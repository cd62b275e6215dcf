/*
 * Makes, locks and removes private directories with recognisable random names. create_in makes
 * one, locks it and compares its device; the WorkDirectory it returns owns path and lock and
 * removes the tree when destroyed, unless keep has handed the lock on. The sweep for leftovers
 * tries the same lock to spare directories in use. The lock is tied to an open descriptor, so it
 * ends with a process that crashes and the directory can be swept later.
 */
#include "install/work_directory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "os/home_directory.hpp"
#include "text/os_error.hpp"

namespace ardovane::updater {
namespace {

constexpr int name_attempts = 64;
constexpr std::size_t random_characters = 6;

// Six of 62 characters give about 57 billion names. A clash does no harm, since mkdir refuses a
// name that exists and the caller draws again.
std::string random_name() {
    static constexpr std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, characters.size() - 1);
    std::string name(work_directory_prefix);
    for (std::size_t index = 0; index < random_characters; ++index)
        name += characters[pick(generator)];
    return name;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

// Must accept what random_name makes: with another length or character set there, leftovers would
// no longer be recognised. The cast is needed because isalnum is undefined for negative char
// values.
bool is_work_directory_name(std::string_view name) {
    if (!name.starts_with(work_directory_prefix) || name.size() != work_directory_prefix.size() + random_characters)
        return false;
    name.remove_prefix(work_directory_prefix.size());
    return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::expected<std::filesystem::path, std::string> make_directory_in(const std::filesystem::path& parent) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::filesystem::path path = parent / random_name();
        if (mkdir(path.c_str(), 0700) == 0)
            return path;
        // A taken name is worth another draw; other errors, such as a missing parent, would come
        // back each time.
        if (errno != EEXIST)
            return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(os_error_text(EEXIST));
}

} // namespace

// The order is the order of preference. An empty TMPDIR counts as unset, and a program file given
// without a directory, such as "app", yields ".".
std::vector<std::filesystem::path> work_directory_candidates(const std::filesystem::path& program_file) {
    std::vector<std::filesystem::path> candidates;
    const char* temporary = std::getenv("TMPDIR");
    candidates.emplace_back(temporary && *temporary ? temporary : "/tmp");
    if (auto cache = os::cache_directory())
        candidates.emplace_back(*cache);
    std::filesystem::path parent = program_file.parent_path();
    candidates.push_back(parent.empty() ? std::filesystem::path(".") : parent);
    return candidates;
}

// Three outcomes: a directory, an empty optional when the parent lies on another device so that
// the caller can try elsewhere, or an error.
std::expected<std::optional<WorkDirectory>, std::string> WorkDirectory::create_in(const std::filesystem::path& parent,
                                                                                  dev_t device) {
    auto made = make_directory_in(parent);
    if (!made)
        return std::unexpected(made.error());
    // Must come before the move in the next line, which empties *made. From then on the destructor
    // cleans up on each early return. A lock that cannot be had is -1 and does not stop the
    // creation.
    int lock = lock_work_directory(*made, true);
    WorkDirectory directory(std::move(*made), lock);
    struct stat status {};
    if (stat(directory.path().c_str(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    if (status.st_dev != device)
        return std::nullopt; // removed by the destructor
    int result;
    do {
        // The umask cuts the mode given to mkdir but not this one: a umask of 0277 would have left
        // 0500, a directory nothing can be written into.
        result = chmod(directory.path().c_str(), 0700);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::unexpected(os_error_text(errno));
    return std::optional<WorkDirectory>(std::move(directory));
}

void remove_stale_work_directories(const std::vector<std::filesystem::path>& parents, std::chrono::seconds age) {
    time_t now = time(nullptr);
    for (const std::filesystem::path& parent : parents) {
        std::unique_ptr<DIR, DirectoryCloser> listing(opendir(parent.c_str()));
        if (!listing)
            continue;
        while (const dirent* entry = readdir(listing.get())) {
            if (!is_work_directory_name(entry->d_name))
                continue;
            // A symbolic link is judged as itself and so fails the directory test. With an age of
            // 3600, a directory last modified exactly 3600 s ago stays and one of 3601 s goes.
            struct stat status {};
            if (fstatat(dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(status.st_mode) || status.st_uid != geteuid() || now - status.st_mtime <= age.count())
                continue;
            // Held by a loader that installs, or keeps it until its new
            // program proves itself: not a leftover.
            int lock = lock_work_directory(parent / entry->d_name, false);
            if (lock < 0)
                continue;
            // remove_all removes a link inside as a link, never what it names.
            std::error_code ignored;
            // The lock is held until the tree is gone, so another sweep passes over it meanwhile.
            std::filesystem::remove_all(parent / entry->d_name, ignored);
            ::close(lock);
        }
    }
}

// The returned descriptor is the lock: the caller owns it, and closing it gives the lock up.
// O_CLOEXEC keeps programs started later from holding it on. Without `wait`, a lock held elsewhere
// gives -1, just like a path that cannot be opened.
int lock_work_directory(const std::filesystem::path& path, bool wait) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    int result;
    do {
        result = flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// A moved-from path has no specified value, so it is cleared by hand; otherwise the old object's
// destructor could delete the directory the new one owns.
WorkDirectory::WorkDirectory(WorkDirectory&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
    other.path_.clear();
    other.lock_ = -1;
}

// Removes first and unlocks second, so that no sweep takes up a half-removed tree.
WorkDirectory::~WorkDirectory() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    if (lock_ >= 0)
        ::close(lock_);
}

// Leaves the destructor nothing to do. The caller must hold the returned descriptor open for as
// long as sweeps are to spare the directory; it is -1 if there was no lock.
int WorkDirectory::keep() {
    path_.clear();
    int lock = lock_;
    lock_ = -1;
    return lock;
}

} // namespace ardovane::updater
