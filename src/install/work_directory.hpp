#pragma once
// The private work directory of one install: mode 0700, named
// "ardovane-update-" plus 6 random letters and digits, on the same file
// system as the program file, and removed with everything in it when the
// object goes.
//
// Candidate parents, in order: $TMPDIR (else /tmp); $XDG_CACHE_HOME when it
// is absolute, else ~/.cache (skipped without a home directory); the
// directory of the program file. The install tries them in this order
// (linux_install.cpp): a candidate in which the directory cannot be created
// (missing, read-only), one on another device, and one that the kernel finds
// to be another mount (EXDEV) are given up and the next one tried. When none
// serves, the install fails with the first creation error, else with
// `not_same_mount_text`.
//
// Whoever uses a work directory holds an exclusive flock on it (the object
// does, from its creation until it goes); a directory that nobody holds is
// a leftover of a killed loader, which remove_stale_work_directories removes
// at every start.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ardovane::updater {

inline constexpr std::string_view work_directory_prefix = "ardovane-update-";
inline constexpr std::string_view not_same_mount_text = "temp directory is not on the same mount point as the AppImage";

class WorkDirectory {
public:
    // A new work directory in `parent`, or nothing when it lies on another
    // device than `device` (it is removed again).
    static std::expected<std::optional<WorkDirectory>, std::string> create_in(const std::filesystem::path& parent,
                                                                              dev_t device);

    WorkDirectory(WorkDirectory&& other) noexcept;
    WorkDirectory& operator=(WorkDirectory&&) = delete;
    ~WorkDirectory();

    const std::filesystem::path& path() const { return path_; }

    // Keeps the directory after the object goes, and gives the descriptor of
    // the lock by which its user holds it (an exclusive flock taken at
    // creation; the sweep leaves held directories alone), now the caller's
    // to close.
    int keep();

private:
    WorkDirectory(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    std::filesystem::path path_;
    int lock_ = -1; // the open directory, flocked while the object lives
};

// Opens the directory at `path` and takes an exclusive flock on it; gives the
// descriptor (-1 when it cannot be opened or another process holds it).
// `wait`: wait for the holder instead of giving up.
int lock_work_directory(const std::filesystem::path& path, bool wait);

// The candidate parent directories, in the order they are tried.
std::vector<std::filesystem::path> work_directory_candidates(const std::filesystem::path& program_file);

// Removes, directly in each of `parents`, the work directories left by
// earlier installs (a killed loader leaves one): directories, not links to
// one, named by the prefix and 6 letters or digits, owned by this user,
// held by nobody (their flock is free) and last changed longer than `age`
// ago (the moment between a directory's creation and its lock). Anything
// that does not fit is left.
void remove_stale_work_directories(const std::vector<std::filesystem::path>& parents,
                                   std::chrono::seconds age = std::chrono::seconds(10));

} // namespace ardovane::updater
