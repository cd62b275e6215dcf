#pragma once
// Putting the new AppImage in place of the program file.
//
// The program path holds the complete old file or the complete new one at
// every instant, a crash or power loss included:
//
//   1. note the device of the program file;
//   2. make the work directory on that device (work_directory.hpp);
//   3. hard-link the program file into it as "current_app.AppImage", the
//      rollback copy; the program path itself is not touched;
//   4. read the package as gzip + tar; the first entry whose file name has
//      the extension "AppImage" must be a regular file, written into the
//      work directory with the entry's mode set through the open file, then
//      flushed to disk;
//   5. rename the written file over the program path (one atomic step) and
//      flush the directory;
//   6. remove the work directory, the rollback copy with it.
//
// Any failure before step 5 leaves the program path as it was.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ardovane::updater {

inline constexpr std::string_view backup_name = "current_app.AppImage";

// Told the name of each step as it begins, with a detail (the work
// directory's path for "work-directory"). Steps: "work-directory", "backup",
// "unpack", "written", "replaced".
using InstallObserver = std::function<void(std::string_view step, std::string_view detail)>;

// True for a tar entry name whose file name (its last component) has the
// extension "AppImage", case included: "dir/app.AppImage", not ".AppImage".
bool is_appimage_entry_name(std::string_view name);

std::expected<void, std::string> install_appimage(std::span<const std::uint8_t> package,
                                                  const std::filesystem::path& program_file,
                                                  const InstallObserver& observer = {});

} // namespace ardovane::updater
