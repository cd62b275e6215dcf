/*
 * Runs create_dir, remove_file and rename_file on real files and checks both the effect on disk
 * and the exact error texts. Each test has a TempTree of its own. The failures share one
 * parameterised test, which prepares a directory and a file, runs the row's operation and compares
 * its error with a text built from the same tree. Those texts use os_error_text, whose own form is
 * fixed by the first test.
 */
#include "host/file_ops.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/temp_tree.hpp"
#include "text/os_error.hpp"

namespace ardovane::host {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

TEST(OsErrorText, MessageThenNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(17), "File exists (os error 17)");
}

TEST(CreateDir, RecursiveMakesEveryMissingDirectoryAndAcceptsAnExistingOne) {
    TempTree tree;
    auto deep = tree.path("a/b/c");
    ASSERT_TRUE(create_dir(deep, true).has_value());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir(deep, true).has_value());
    // The trailing slash must not count as one more directory to make.
    EXPECT_TRUE(create_dir(tree.path("a/b/c/"), true).has_value());
}

TEST(CreateDir, NewDirectoriesGetAllBitsBeforeTheUmask) {
    TempTree tree;
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. With 022, 0777 becomes 0755.
    auto previous = umask(022);
    auto made = create_dir(tree.path("m/n"), true);
    umask(previous);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(fs::status(tree.path("m/n")).permissions(), fs::perms(0755));
    // The directory made on the way gets the same bits as the last one.
    EXPECT_EQ(fs::status(tree.path("m")).permissions(), fs::perms(0755));
}

// Both members are functions of the tree, because its paths are known only once the test runs.
struct FailureCase {
    std::string name;
    std::function<std::expected<void, std::string>(const TempTree&)> operation;
    std::function<std::string(const TempTree&)> text;
};

class FileOperationFailures : public ::testing::TestWithParam<FailureCase> {};

// The prepared "existing" and "plain.txt" are what the rows collide with; "none" and the "gone"
// names are deliberately not made.
TEST_P(FileOperationFailures, SayContextThenOsError) {
    TempTree tree;
    tree.directory("existing");
    tree.file("plain.txt");
    auto result = GetParam().operation(tree);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().text(tree));
}

// The numbers are Linux errno values: 2 for a missing entry, 17 for an existing one, 20 where a
// file stands in place of a directory, 21 for unlinking a directory. Recursive creation accepts an
// existing directory but not an existing file, which still gives 17.
INSTANTIATE_TEST_SUITE_P(
    Texts, FileOperationFailures,
    ::testing::Values(
        FailureCase{
            "create_not_recursive_existing", [](const TempTree& t) { return create_dir(t.path("existing"), false); },
            [](const TempTree& t) { return "path: " + t.path("existing") + " (non recursive): " + os_error_text(17); }},
        FailureCase{"create_not_recursive_missing_parent",
                    [](const TempTree& t) { return create_dir(t.path("none/child"), false); },
                    [](const TempTree& t) {
                        // Without recursion the missing parent "none" is an error, and the mark
                        // "(non recursive)" stands between the path and the system's text.
                        return "path: " + t.path("none/child") + " (non recursive): " + os_error_text(2);
                    }},
        FailureCase{"create_recursive_through_a_file",
                    [](const TempTree& t) { return create_dir(t.path("plain.txt/child"), true); },
                    [](const TempTree& t) { return "path: " + t.path("plain.txt/child") + ": " + os_error_text(20); }},
        FailureCase{"create_recursive_onto_a_file",
                    [](const TempTree& t) { return create_dir(t.path("plain.txt"), true); },
                    [](const TempTree& t) { return "path: " + t.path("plain.txt") + ": " + os_error_text(17); }},
        FailureCase{"remove_missing", [](const TempTree& t) { return remove_file(t.path("gone.zip")); },
                    [](const TempTree& t) { return "path: " + t.path("gone.zip") + ": " + os_error_text(2); }},
        FailureCase{"remove_directory", [](const TempTree& t) { return remove_file(t.path("existing")); },
                    [](const TempTree& t) { return "path: " + t.path("existing") + ": " + os_error_text(21); }},
        FailureCase{"rename_missing",
                    [](const TempTree& t) { return rename_file(t.path("gone.jar"), t.path("gone.jar")); },
                    [](const TempTree& t) {
                        // Old and new are the same missing name, so equal names must not be taken
                        // as success without looking at the disk.
                        return "old: " + t.path("gone.jar") + ", new: " + t.path("gone.jar") + ": " + os_error_text(2);
                    }}),
    [](const auto& info) { return info.param.name; });

TEST(CreateDir, NotRecursiveMakesOnlyTheLastComponent) {
    TempTree tree;
    ASSERT_TRUE(create_dir(tree.path("single"), false).has_value());
    EXPECT_TRUE(fs::is_directory(tree.path("single")));
}

TEST(RemoveFile, RemovesTheEntryNotTheTargetOfALink) {
    TempTree tree;
    auto target = tree.file("target.txt");
    auto link = tree.link("link", target);
    ASSERT_TRUE(remove_file(link).has_value());
    // symlink_status looks at the link itself. A plain exists would follow it and would report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(tree.directory("kept")));
}

// The first rename must leave the content intact, since the second one moves the same file over
// "other.jar" and expects its bytes there.
TEST(RenameFile, OntoItselfChangesNothingAndOntoAnotherReplacesIt) {
    TempTree tree;
    auto jar = tree.file("launcher.jar", "jar bytes");
    ASSERT_TRUE(rename_file(jar, jar).has_value());
    EXPECT_EQ(testing::read_text(jar), "jar bytes");

    auto other = tree.file("other.jar", "old");
    // An existing target is no error: its "old" content is replaced and the source name
    // disappears.
    ASSERT_TRUE(rename_file(jar, other).has_value());
    EXPECT_EQ(testing::read_text(other), "jar bytes");
    EXPECT_FALSE(fs::exists(jar));
}

} // namespace
} // namespace ardovane::host
