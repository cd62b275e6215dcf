/*
 * Compares the path the code reports for the running program with the kernel's /proc/self/exe
 * link, fully resolved.
 */
#include "os/executable_path.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ardovane::os {
namespace {

TEST(ExecutablePath, IsTheRunningProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
}

} // namespace
} // namespace ardovane::os
