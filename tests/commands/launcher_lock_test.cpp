// The launcher lock: held by one process at a time, given up when the
// launcher ends, never passed to the processes the loader starts.

#include "commands/launcher_lock.hpp"
#include "commands/local.hpp"
#include "scratch.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ardovane::commands {
namespace {

using testing::ScratchTest;
namespace fs = std::filesystem;

class LauncherLockTest : public ScratchTest {
protected:
    void TearDown() override {
        release_launcher_lock();
        ScratchTest::TearDown();
    }
    // The jar in a launcher directory that does not exist yet.
    std::string jar() const { return (scratch / "Лаунчер" / "Ardovane Launcher.jar").string(); }
};

// Whether a process of its own (another loader) could take the lock now.
bool another_process_may_lock(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        int file = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        _exit(file >= 0 && flock(file, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LauncherLockTest, HeldByThisProcessUntilTheLauncherHasEnded) {
    auto lock = launcher_lock_path(jar());
    EXPECT_EQ(lock, jar() + ".lock");
    ASSERT_EQ(lock_launcher(jar()), true);
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(lock_launcher(jar()), true) << "asked again by its holder";
    EXPECT_FALSE(another_process_may_lock(lock));

    auto java = scratch / "java";
    testing::write_script(java, "exit 0");
    ASSERT_EQ(executelauncher(jar(), java.string()), 0);
    EXPECT_FALSE(launcher_lock_held());
    EXPECT_TRUE(another_process_may_lock(lock));
}

TEST_F(LauncherLockTest, HeldByAnotherProcessAnswersFalseUntilItEnds) {
    fs::create_directories(fs::path(jar()).parent_path());
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    pid_t other = fork();
    if (other == 0) {
        close(finish[1]);
        int file = open(launcher_lock_path(jar()).c_str(), O_RDWR | O_CREAT, 0644);
        char byte = flock(file, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(finish[0], &byte, 1);
        _exit(0);
    }
    close(finish[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    EXPECT_EQ(lock_launcher(jar()), false);
    EXPECT_FALSE(launcher_lock_held());

    close(finish[1]);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    EXPECT_EQ(lock_launcher(jar()), true);
}

// The launcher, and whatever it starts, must not keep the lock: it would
// outlive the loader and its waiter.
TEST_F(LauncherLockTest, NotPassedToTheProcessesTheLoaderStarts) {
    ASSERT_EQ(lock_launcher(jar()), true);
    auto listing = scratch / "descriptors";
    auto listed = run_and_wait("sh", {"-c", "ls -l /proc/$$/fd/ > '" + listing.string() + "'"});
    ASSERT_EQ(listed, 0);
    auto descriptors = testing::read_file(listing);
    EXPECT_NE(descriptors.find("descriptors"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(jar() + ".lock"), std::string::npos) << descriptors;
}

TEST_F(LauncherLockTest, ALockThatCannotBeMadeIsAnError) {
    testing::write_file(scratch / "file", "in the way");
    auto blocked = (scratch / "file" / "Ardovane Launcher.jar").string();
    EXPECT_EQ(lock_launcher(blocked),
              std::unexpected("the launcher lock '" + blocked + ".lock' cannot be taken: " + os_error_text(EEXIST)));
    EXPECT_FALSE(launcher_lock_held());
}

} // namespace
} // namespace ardovane::commands
