// The runtime beside what runs: which trees a process uses, the one-time move
// of a directory at the runtime path, the install of a new tree and the
// removal of trees nobody uses, also when an install is cut anywhere.

#include "commands/runtime_tree.hpp"
#include "scratch.hpp"

#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace ardovane::commands {
namespace {

using testing::permission_bits;
using testing::read_file;
using testing::run_python;
using testing::write_file;
namespace fs = std::filesystem;

// Serves as the name of the link or directory in java_dir, as the prefix of the versioned tree
// names, and as the top directory inside the archives.
constexpr const char* runtime_name = "jre-18.0.2-full.jre";

// What a kill does to an install: it stops at the point, nothing after it runs.
struct Killed : std::runtime_error {
    Killed() : std::runtime_error("killed") {}
};

// Builds a checkpoint that throws when the code under test reports the wanted point and lets other
// points pass. A misspelt point would not throw at all, and the EXPECT_THROW around the call would
// then fail. The name is captured by value because the checkpoint outlives this call.
Checkpoint kill_at(std::string wanted) {
    return [wanted](std::string_view point) {
        if (point == wanted)
            throw Killed();
    };
}

class RuntimeTreeTest : public testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        java_dir = scratch / "java";
        proc = scratch / "proc";
        fs::create_directories(java_dir);
        fs::create_directories(proc);
    }

    // Each call builds a new object, so nothing held in memory passes from one step of a test to
    // the next. What a later settle or install knows comes from the disk, as it would in a new
    // process.
    RuntimeDirectory directory() const { return RuntimeDirectory(java_dir, runtime_name, proc); }

    // An installed runtime of an older loader: a directory at the runtime
    // path with bin/java and the kept signature signed at `timestamp`.
    void old_layout(const std::string& timestamp) {
        // The tree is written directly under the runtime name, without a link. settle later turns
        // this directory into a versioned tree, and the timestamp from the signature's trusted
        // comment becomes the suffix of its name.
        auto tree = java_dir / runtime_name;
        write_file(tree / "bin/java", "old java");
        fs::permissions(tree / "bin/java", fs::perms(0755));
        write_file(tree / "runtime.minisig", "untrusted comment: x\nRWQ\ntrusted comment: timestamp:" + timestamp +
                                                 "\tfile:/java/jre.zip\nsig\n");
    }

    // A runtime archive whose tree holds bin/java with `content`.
    fs::path archive(const std::string& content) {
        auto path = scratch / ("runtime-" + content + ".zip");
        EXPECT_TRUE(run_python("with zipfile.ZipFile('" + path.string() +
                               "', 'w') as z:\n"
                               "    z.writestr('" +
                               runtime_name + "/bin/java', '" + content +
                               "')\n"
                               "    z.writestr('" +
                               runtime_name + "/lib/libjvm.so', 'lib')\n"));
        return path;
    }

    // Makes the fake process `pid` use `path` through its executable link,
    // its working directory or a line of its maps.
    void uses(const std::string& pid, const std::string& how, const fs::path& path) {
        // For exe and cwd the path is stored in a link without a check that it exists, so a case
        // can name files that were never written. The maps line pads the path with spaces, as the
        // kernel does.
        fs::create_directories(proc / pid);
        if (how == "maps")
            write_file(proc / pid / "maps",
                       "7f00-7f10 r--p 00000000 08:01 42                         " + path.string() + "\n");
        else
            fs::create_symlink(path, proc / pid / how);
    }

    // Gives the text of the link, which is the bare tree name and not a full path. read_symlink
    // throws if a real directory stands at the runtime path, so a tree in the old layout must have
    // been moved before this is called.
    std::string live() const { return fs::read_symlink(java_dir / runtime_name).string(); }

    // The lock file is left out because it may stay in the directory between calls. The runtime
    // link is counted under its own name, so a settled directory with one tree gives two names.
    std::set<std::string> trees() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(java_dir))
            if (entry.path().filename() != ".runtime.lock")
                names.insert(entry.path().filename().string());
        return names;
    }

    fs::path java_dir;
    fs::path proc;
};

TEST_F(RuntimeTreeTest, TreeInUseByExecutableWorkingDirectoryOrMapping) {
    // Kept without a trailing slash, so that adding "0" makes the neighbour jre.10. A plain prefix
    // comparison would take that neighbour for this tree.
    auto tree = (java_dir / "jre.1").string();
    struct Case {
        const char* how;
        std::string path;
        bool used;
    } cases[] = {
        {"exe", tree + "/bin/java", true},
        {"cwd", tree + "/lib", true},
        {"maps", tree + "/lib/server/libjvm.so", true},
        {"maps", tree + "/lib/libawt.so (deleted)", true},
        {"exe", tree + "0/bin/java", false}, // "jre.10" is another tree
        {"maps", tree + "0/lib/libjvm.so", false},
        {"cwd", tree, true},
        {"cwd", java_dir.string(), false}, // the directory that holds the trees' names
    };
    for (const auto& c : cases) {
        // Clears what the previous case left. Otherwise an earlier use would still count, and a
        // second "exe" link for the same process could not be created.
        fs::remove_all(proc);
        uses("4242", c.how, c.path);
        EXPECT_EQ(tree_in_use(tree, proc), c.used) << c.how << " " << c.path;
    }
    fs::remove_all(proc);
    // The link points into the tree, so the answer depends on the entry's name alone: "self" is
    // not a number and must be passed over.
    fs::create_directories(proc / "self");
    fs::create_symlink(tree + "/bin/java", proc / "self" / "exe");
    EXPECT_FALSE(tree_in_use(tree, proc)) << "only numbered entries are processes";
}

TEST_F(RuntimeTreeTest, TreeInUseSeesThisProcessesOwnMapping) {
    // This case leaves out the fake process directory, so the use has to be found in the real one,
    // among this process's own mappings.
    auto library = java_dir / "jre.7/lib/libmapped.so";
    write_file(library, std::string(4096, 'x'));
    // The kernel lists mapped files by their resolved path. If the temporary directory is reached
    // through a link, the unresolved name would not match.
    auto tree = fs::canonical(java_dir / "jre.7").string();
    int descriptor = ::open(library.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // A mapping outlives the descriptor it was made from. With the descriptor closed, the maps
    // entry is what still ties this process to the tree, and munmap takes that away too.
    void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_TRUE(tree_in_use(tree));
    munmap(mapped, 4096);
    EXPECT_FALSE(tree_in_use(tree));
}

TEST_F(RuntimeTreeTest, LockIsExclusiveAndFreedWithItsHolder) {
    {
        // Held until the end of the inner block. The second attempt comes from the same process
        // and must still be refused, so the lock has to work between two holders in one process.
        // After the block, a wait of zero is enough because destruction has released it.
        auto first = RuntimeLock::take(java_dir, std::chrono::milliseconds(0));
        ASSERT_TRUE(first.has_value());
        auto second = RuntimeLock::take(java_dir, std::chrono::milliseconds(250));
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), EWOULDBLOCK);
    }
    EXPECT_TRUE(RuntimeLock::take(java_dir, std::chrono::milliseconds(0)).has_value());
}

TEST_F(RuntimeTreeTest, DirectoryAtTheRuntimePathMovesToItsVersionedNameOnce) {
    old_layout("1700000000");
    ASSERT_TRUE(directory().settle().has_value());
    EXPECT_EQ(live(), std::string(runtime_name) + ".1700000000");
    EXPECT_EQ(read_file(java_dir / runtime_name / "bin/java"), "old java");
    // The second settle finds a link and must leave it alone. Two names in the directory show that
    // no second tree appeared and that no further suffix was added.
    ASSERT_TRUE(directory().settle().has_value());
    EXPECT_EQ(trees(), (std::set<std::string>{runtime_name, std::string(runtime_name) + ".1700000000"}));
}

TEST_F(RuntimeTreeTest, DirectoryAtTheRuntimePathStaysWhileAProcessUsesIt) {
    old_layout("1700000000");
    // The fake maps line names a library that old_layout does not write. What counts is that the
    // path lies inside the directory, and it is resolved first so that it matches a canonical
    // name.
    uses("31", "maps", fs::canonical(java_dir / runtime_name) / "lib/libawt.so");
    ASSERT_TRUE(directory().settle().has_value());
    // symlink_status does not follow a link, so this passes just for a real directory and would
    // fail if the move had happened.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(java_dir / runtime_name)));
    EXPECT_FALSE(directory().switchable());
    // With the process gone, the same call now makes the move, so a postponed move needs no other
    // step than a later settle.
    fs::remove_all(proc / "31");
    ASSERT_TRUE(directory().settle().has_value());
    EXPECT_TRUE(directory().switchable());
    EXPECT_EQ(live(), std::string(runtime_name) + ".1700000000");
}

TEST_F(RuntimeTreeTest, MoveCutBetweenItsRenamesIsFinishedByTheNextSettle) {
    old_layout("1700000000");
    // The interrupted call leaves its work half done on disk. The next settle starts from a new
    // object and has to complete the move from the names it finds there, with the old content
    // intact.
    EXPECT_THROW((void)directory().settle(kill_at("moving")), Killed);
    ASSERT_TRUE(directory().settle().has_value());
    EXPECT_EQ(live(), std::string(runtime_name) + ".1700000000");
    EXPECT_EQ(read_file(java_dir / runtime_name / "bin/java"), "old java");
    EXPECT_TRUE(directory().ready());
}

TEST_F(RuntimeTreeTest, InstallSwitchesToAWholeTreeAndKeepsTheOneInUse) {
    old_layout("1700000000");
    ASSERT_TRUE(directory().settle().has_value());
    // Resolved now, while the link still points at the old tree. After the install the same
    // expression would give the new one.
    auto old_tree = fs::canonical(java_dir / runtime_name);
    uses("100", "exe", old_tree / "bin/java");

    // The label becomes the suffix of the new tree's name, and the signature text is stored in the
    // tree as runtime.minisig.
    auto installed = directory().install(archive("new java"), "1800000000", std::string("the signature"));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, std::string(runtime_name) + ".1800000000");
    EXPECT_EQ(live(), *installed);
    auto runtime = java_dir / runtime_name;
    EXPECT_EQ(read_file(runtime / "bin/java"), "new java");
    EXPECT_EQ(read_file(runtime / "runtime.minisig"), "the signature");
    for (const char* path : {"bin/java", "lib/libjvm.so", "bin", "lib"})
        EXPECT_EQ(permission_bits(runtime / path), 0755) << path;
    EXPECT_EQ(read_file(old_tree / "bin/java"), "old java") << "the running Java's tree stays";

    // Once the last user is gone, the next settle removes the old tree. Until then the install
    // leaves it in place, because the running process may still open files from it.
    fs::remove_all(proc / "100");
    ASSERT_TRUE(directory().settle().has_value());
    EXPECT_EQ(trees(), (std::set<std::string>{runtime_name, *installed}));
}

TEST_F(RuntimeTreeTest, InstallCutAnywhereLeavesAWholeRuntimeAndNoLeftoverAfterSettle) {
    // The link changes at one moment: a cut before it still shows the old Java, and a cut after it
    // shows the new one. "placed" falls before it, so a finished tree beside the old one does not
    // count as installed yet.
    struct Case {
        const char* point;
        const char* java_after;
    } cases[] = {
        {"extracted", "old java"},
        {"modes", "old java"},
        {"placed", "old java"},
        {"switched", "new java"},
    };
    auto zip = archive("new java");
    for (const auto& c : cases) {
        // The previous case leaves its own trees behind, so each case starts again from an empty
        // directory and an old layout.
        fs::remove_all(java_dir);
        fs::create_directories(java_dir);
        old_layout("1700000000");
        ASSERT_TRUE(directory().settle().has_value());
        EXPECT_THROW((void)directory().install(zip, "1800000000", std::nullopt, kill_at(c.point)), Killed);
        // Checked before the next settle: a usable runtime must be there right after the cut, not
        // just once the leftovers are cleared.
        EXPECT_TRUE(directory().ready()) << c.point;
        EXPECT_EQ(read_file(java_dir / runtime_name / "bin/java"), c.java_after) << c.point;
        ASSERT_TRUE(directory().settle().has_value());
        // Exactly the link and its target remain. For the first three points that means the
        // unfinished tree is gone, and for "switched" that the replaced tree is.
        EXPECT_EQ(trees(), (std::set<std::string>{runtime_name, live()})) << c.point;
    }
}

TEST_F(RuntimeTreeTest, InstallOfAnArchiveWithoutTheRuntimeDirectoryChangesNothing) {
    old_layout("1700000000");
    ASSERT_TRUE(directory().settle().has_value());
    // Taken after settle, so the comparison at the end shows the effect of the failed install
    // alone, including a partly extracted tree left behind.
    auto before = trees();
    auto zip = scratch / "other.zip";
    ASSERT_TRUE(run_python("with zipfile.ZipFile('" + zip.string() +
                           "', 'w') as z:\n"
                           "    z.writestr('other/bin/java', 'x')\n"));
    auto installed = directory().install(zip, "1800000000", std::nullopt);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), std::string("the runtime archive holds no directory '") + runtime_name + "'");
    EXPECT_EQ(trees(), before);
}

TEST_F(RuntimeTreeTest, SameLabelAgainGetsAFreshName) {
    // Here settle runs on an empty directory and must succeed, and the install that follows has no
    // earlier runtime to replace.
    ASSERT_TRUE(directory().settle().has_value());
    auto first = directory().install(archive("one"), "5", std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Marks the first tree as in use, so the second install can neither remove it nor take over
    // its name. Both installs have label "5" and therefore need two different names.
    uses("7", "maps", fs::canonical(java_dir / runtime_name) / "lib/libjvm.so");
    auto second = directory().install(archive("two"), "5", std::nullopt);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_file(java_dir / runtime_name / "bin/java"), "two");
    // Read through the first tree's own name and not through the link, to show that the second
    // archive was not written over it.
    EXPECT_EQ(read_file(java_dir / *first / "bin/java"), "one");
}

} // namespace
} // namespace ardovane::commands
