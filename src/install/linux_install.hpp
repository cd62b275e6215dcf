#pragma once
// Putting the new AppImage in place of the program file.
//
// The program path holds the complete old file or the complete new one at
// every instant, a crash or power loss included:
//
//   1. note the device of the program file, and remove the work directories
//      that earlier installs left (older than an hour);
//   2. make the work directory on that device (work_directory.hpp);
//   3. hard-link the program file into it as "current_app.AppImage", the
//      rollback copy; the program path itself is not touched. Where the
//      file system refuses the link (no hard links, protected_hardlinks on
//      another user's file) the install goes on without the copy;
//   4. read the package as gzip + tar; the first entry whose file name has
//      the extension "AppImage" must be a regular file, written into the
//      work directory with the entry's mode set through the open file, then
//      flushed to disk;
//   5. check the written program: not empty, an ELF file, executable by its
//      owner, and, when it carries a version (program_version.hpp), the
//      version offered and newer than the running one (older, when a signed
//      withdrawal of the running version offers it);
//   6. start it on trial (trial.hpp) and, once it passed, prepare its first
//      start (its kept tree in the cache directory);
//   7. rename the written file over the program path (one atomic step) and
//      flush the directory;
//   8. remove the work directory, the rollback copy with it; or, when the
//      previous program is to be kept until the new one has proved itself
//      (os/relaunch_watch.hpp), keep the work directory, held by its lock,
//      with the previous program in it as "current_app.AppImage" (a copy
//      where the file system refuses the link), for the relaunch.
//
// One install at a time: from step 3 to the end each install holds an
// exclusive flock on "ardovane-install.lock" in the cache directory (none
// without one), and under it checks that the program file is still the one
// it started from (the file noted at step 1, carrying the running version).
// An install that finds it changed (another loader installed meanwhile)
// installs nothing, so that the previous program an install keeps is always
// the one it replaced.
//
// A work directory that the kernel finds on another mount than the program
// file (EXDEV at step 3 or 6, as under a bind mount of the same device) is
// given up for the next candidate. Any failure before step 6 leaves the
// program path as it was.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/semver.hpp"

namespace ardovane::updater {

inline constexpr std::string_view backup_name = "current_app.AppImage";
inline constexpr std::string_view install_lock_name = "ardovane-install.lock";

// Whether an install's error is the refusal of a program file that another
// install changed meanwhile (no other way of installing is tried then).
bool is_program_changed_refusal(std::string_view error);

// Whether the error is the refusal of a new program that carries another
// version than the one offered, or one not newer than the running one.
bool is_version_refusal(std::string_view error);

// Told the name of each step as it begins, with a detail (the work
// directory's path for "work-directory"). Steps: "work-directory", "backup",
// "unpack", "trial", "prepare", "written", "replaced", "kept".
using InstallObserver = std::function<void(std::string_view step, std::string_view detail)>;

// True for a tar entry name whose file name (its last component) has the
// extension "AppImage", case included: "dir/app.AppImage", not ".AppImage".
bool is_appimage_entry_name(std::string_view name);

// What the new program must carry when it carries a version: the version
// the release document offers, newer than the running one (older for a
// withdrawal).
struct ExpectedVersions {
    Version offered;
    Version running;
    // The offer is a signed withdrawal of the running version: the offered
    // version is older, and that is what is asked for.
    bool withdrawal = false;
};

// Writes the new program to `target` (a new file in the work directory) and
// flushes it; the error is the whole text the install fails with.
using ProgramWriter = std::function<std::expected<void, std::string>(const std::filesystem::path& target)>;

// What happens to the checked program before and after the swap (steps 6
// and 8); each is left out when empty.
struct NewProgramSteps {
    // Starts the written program on trial; its error fails the install with
    // nothing changed.
    std::function<std::expected<void, std::string>(const std::filesystem::path& written)> trial;
    // Prepares the first start of the program that passed; what fails here
    // is passed over.
    std::function<void(const std::filesystem::path& written)> prepare;
    // Keep the previous program for the relaunch, with the new version's
    // text and the file where a failure of it is recorded.
    bool keep_previous = false;
    std::string version;
    std::filesystem::path failed_record;
    std::filesystem::path field_report; // the relaunch's outcome for the next check; empty: none
};

// The steps above with `write` as step 4; install_appimage's step 4 unpacks
// the package.
std::expected<void, std::string> install_program(const ProgramWriter& write, const std::filesystem::path& program_file,
                                                 const std::optional<ExpectedVersions>& versions = std::nullopt,
                                                 const InstallObserver& observer = {},
                                                 const NewProgramSteps& steps = {});

std::expected<void, std::string> install_appimage(std::span<const std::uint8_t> package,
                                                  const std::filesystem::path& program_file,
                                                  const std::optional<ExpectedVersions>& versions = std::nullopt,
                                                  const InstallObserver& observer = {},
                                                  const NewProgramSteps& steps = {});

} // namespace ardovane::updater
