/*
 * Checks when packaging_environment_ok accepts the AppImage variables in the environment. Both
 * tests go through ok_under, which turns a set of directory variables into candidate directories
 * and passes them on with the executable's path. The first test varies the variables and the mount
 * path as plain text; the second uses real directories and a symlink to vary how the temporary
 * directory is written.
 */
#include "main/packaging_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace ardovane;
namespace fs = std::filesystem;

namespace {

// Chains the two calls under test, so a case can name environment values instead of resolved
// directories.
bool ok_under(const char* appimage, const char* appdir, const RuntimeDirectoryVariables& variables,
              const std::optional<std::string>& executable) {
    return packaging_environment_ok(appimage, appdir, runtime_directories(variables), executable);
}

} // namespace

TEST(PackagingCheck, AppImageVariablesRequireAMountDirectory) {
    // The mount must lie directly in a candidate directory and its name must begin with ".mount_".
    // With TMPDIR unset, /tmp/.mount_x passes, while /tmpx/.mount_x fails because a shared text
    // prefix is not a shared directory. APPDIR without a matching mount is refused as well.
    struct Case {
        const char* appimage;
        const char* appdir;
        const char* tmpdir;
        std::optional<std::string> executable;
        bool ok;
    } cases[] = {
        {nullptr, nullptr, nullptr, "/usr/bin/ardovane-loader", true},
        {"/home/p/A.AppImage", nullptr, nullptr, "/usr/bin/ardovane-loader", false},
        {nullptr, "/somewhere", nullptr, "/usr/bin/ardovane-loader", false},
        {"/home/p/A.AppImage", nullptr, nullptr, "/tmp/.mount_Ardova1x2y3z/usr/bin/ardovane-loader", true},
        {"/home/p/A.AppImage", nullptr, "/var/tmp", "/tmp/.mount_x/usr/bin/ardovane-loader", false},
        {"/home/p/A.AppImage", nullptr, "/var/tmp", "/var/tmp/.mount_x/ardovane-loader", true},
        {"/home/p/A.AppImage", nullptr, nullptr, "/tmp/mount_x/ardovane-loader", false},
        {"/home/p/A.AppImage", nullptr, nullptr, "/tmpx/.mount_x/ardovane-loader", false},
        {"/home/p/A.AppImage", nullptr, nullptr, std::nullopt, true}, // unreadable path: go on
    };
    for (const auto& test : cases)
        EXPECT_EQ(ok_under(test.appimage, test.appdir, {.tmpdir = test.tmpdir}, test.executable), test.ok)
            << (test.executable ? *test.executable : "<none>") << " TMPDIR=" << (test.tmpdir ? test.tmpdir : "");
}

// The runtime mounts under the resolved temporary directory, and the running
// executable's path is resolved too; the check compares like with like.
TEST(PackagingCheck, TemporaryDirectoryInAnyFormMatchesTheResolvedMount) {
    std::string pattern = (fs::temp_directory_path() / "ardovane-check-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path scratch = fs::canonical(pattern);
    fs::create_directories(scratch / "real");
    fs::create_directory_symlink(scratch / "real", scratch / "link");
    fs::path previous = fs::current_path();
    // Relative values such as "real" are resolved against the working directory, so it has to be
    // the scratch directory while the cases run.
    fs::current_path(scratch);
    // The mount itself is not created; just the directory above it exists, and the executable's
    // path is compared without the file being there.
    std::string in_real = (scratch / "real/.mount_Ardova1x2y3z/usr/bin/ardovane-loader").string();
    std::string in_tmp = "/tmp/.mount_Ardova1x2y3z/usr/bin/ardovane-loader";
    // Named strings, because the cases keep pointers from c_str() that must stay valid through the
    // loop.
    std::string link = (scratch / "link").string();
    std::string link_slash = link + "/";

    struct Case {
        const char* name;
        RuntimeDirectoryVariables variables;
        std::string executable;
        bool ok;
    } cases[] = {
        {"unset", {}, in_tmp, true},
        {"empty", {.tmpdir = ""}, in_tmp, true},
        {"/tmp/", {.tmpdir = "/tmp/"}, in_tmp, true},
        {"symlinked", {.tmpdir = link.c_str()}, in_real, true},
        {"symlinked with a slash", {.tmpdir = link_slash.c_str()}, in_real, true},
        {"relative", {.tmpdir = "real"}, in_real, true},
        {"relative through the link", {.tmpdir = "./link/"}, in_real, true},
        {"relative, elsewhere", {.tmpdir = "real"}, in_tmp, false},
        {"symlinked, mount in /tmp", {.tmpdir = link.c_str()}, in_tmp, false},
        // Where the runtime falls back to when TMPDIR does not allow running programs.
        {"XDG_RUNTIME_DIR", {.tmpdir = "/nonexistent", .xdg_runtime_dir = link.c_str()}, in_real, true},
        {"cache directory", {.tmpdir = "/nonexistent", .xdg_cache_home = link.c_str()}, in_real, true},
        {"~/.cache", {.tmpdir = "/nonexistent", .home = "/home/p"}, "/home/p/.cache/.mount_x/AppRun", true},
        {"relative XDG_RUNTIME_DIR is no place", {.tmpdir = "/nonexistent", .xdg_runtime_dir = "real"}, in_real, false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ok_under("/home/p/A.AppImage", nullptr, test.variables, test.executable), test.ok) << test.name;

    // Go back before removing the scratch directory, which is the working directory until here.
    fs::current_path(previous);
    fs::remove_all(scratch);
}
