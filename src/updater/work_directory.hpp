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
    explicit WorkDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    int lock_ = -1;
};

// The candidate parent directories, in the order they are tried.
std::vector<std::filesystem::path> work_directory_candidates(const std::filesystem::path& program_file);

// Removes, directly in each of `parents`, the work directories left by
// earlier installs (a killed loader leaves one): directories, not links to
// one, named by the prefix and 6 letters or digits, owned by this user and
// last changed longer than `age` ago, and that nobody holds (flock). Anything
// that does not fit is left.
void remove_stale_work_directories(const std::vector<std::filesystem::path>& parents,
                                   std::chrono::seconds age = std::chrono::hours(1));

} // namespace ardovane::updater
