/*
 * Builds small directory trees in a scratch directory and asks carried_engine_root where the
 * engine belonging to a given library path is rooted. There are three outcomes: no root for a
 * library in the system directory, the image's root for a complete image, and an error when no
 * root can be established.
 */
#include "main/carried_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ardovane;
namespace fs = std::filesystem;

// Where the engine library lies decides; the program's own place does not.
TEST(CarriedEngine, RootComesFromTheLoadedLibraryAndIsNeverGuessed) {
    std::string pattern = (fs::temp_directory_path() / "ardovane-engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Resolved because the temporary directory may be reached through a symlink, while the
    // expected roots are compared as paths.
    fs::path scratch = fs::canonical(pattern);
    fs::path system = scratch / "system/usr/lib/x86_64-linux-gnu";
    auto touch = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    const char* library = "libwebkit2gtk-4.0.so.37";
    touch(system / library);
    // A whole image, and two trees whose root cannot be established.
    touch(scratch / "image/usr/lib" / library);
    touch(scratch / "image/usr/lib/x86_64-linux-gnu/webkit2gtk-4.0/WebKitWebProcess");
    touch(scratch / "no-helpers/usr/lib" / library);
    touch(scratch / "lib64/usr/lib64" / library);
    // The helper program is present here, so the lib64 location is what has to cause the error.
    touch(scratch / "lib64/usr/lib64/x86_64-linux-gnu/webkit2gtk-4.0/WebKitWebProcess");

    struct Case {
        fs::path library;
        std::optional<fs::path> root;
        std::string error; // part of the error text; empty: no error
    } cases[] = {
        {system / library, std::nullopt, ""},
        {scratch / "image/usr/lib" / library, scratch / "image", ""},
        {scratch / "no-helpers/usr/lib" / library, std::nullopt, "has no helper programs in"},
        {scratch / "lib64/usr/lib64" / library, std::nullopt, "nor in an image's usr/lib"},
    };
    for (const auto& test : cases) {
        auto root = carried_engine_root(test.library, system);
        if (test.error.empty()) {
            ASSERT_TRUE(root) << test.library << ": " << root.error();
            // A successful result holds an optional path: for the system library it is nullopt,
            // which differs from an error. For the image, usr/lib is stripped and scratch/image
            // remains.
            EXPECT_EQ(*root, test.root) << test.library;
        } else {
            ASSERT_FALSE(root) << test.library;
            EXPECT_NE(root.error().find(test.error), std::string::npos) << root.error();
        }
    }
    fs::remove_all(scratch);
}
