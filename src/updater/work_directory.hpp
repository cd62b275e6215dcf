#pragma once
// The private work directory of one install: mode 0700, named
// "ardovane-update-" plus 6 random letters and digits, on the same file
// system as the program file, and removed with everything in it when the
// object goes.
//
// Candidate parents, in order: $TMPDIR (else /tmp); $XDG_CACHE_HOME when it
// is absolute, else ~/.cache (skipped without a home directory); the
// directory of the program file. A candidate in which the directory cannot
// be created ends the search with the OS error; one on another device is
// given up and the next one tried.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ardovane::updater {

inline constexpr std::string_view work_directory_prefix = "ardovane-update-";

class WorkDirectory {
public:
    static std::expected<WorkDirectory, std::string> create(dev_t device,
                                                            const std::filesystem::path& program_file);

    WorkDirectory(WorkDirectory&& other) noexcept;
    WorkDirectory& operator=(WorkDirectory&&) = delete;
    ~WorkDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit WorkDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The candidate parent directories, in the order they are tried.
std::vector<std::filesystem::path> work_directory_candidates(const std::filesystem::path& program_file);

} // namespace ardovane::updater
