#include "main/packaging_check.hpp"

#include <gtest/gtest.h>

using namespace ardovane;

TEST(PackagingCheck, AppImageVariablesRequireAMountDirectory) {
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
        {"/home/p/A.AppImage", nullptr, nullptr, std::nullopt, true}, // unreadable path: go on
    };
    for (const auto& test : cases)
        EXPECT_EQ(packaging_environment_ok(test.appimage, test.appdir, test.tmpdir, test.executable), test.ok)
            << (test.executable ? *test.executable : "<none>") << " TMPDIR=" << (test.tmpdir ? test.tmpdir : "");
}
