// chmod and executelauncher: the two commands that start system programs.

#include "commands/local.hpp"
#include "scratch.hpp"

#include <cerrno>

namespace ardovane::commands {
namespace {

using testing::ScratchTest;
using testing::shown;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// The opening of the error text when a program can't be started; the tables append os_error_text
// of the expected errno to it.
const std::string start_failure = "Ошибка при запуске: ";

using ChmodTest = ScratchTest;

// Five entries go into the archive, and neither lib nor lib/data has an entry of its own. They
// exist because unzip creates the parents of x.dat, which is how five entries become the seven
// paths counted at the end.
TEST_F(ChmodTest, FreshlyExtractedTreeBecomes0755Everywhere) {
    auto archive = scratch / "tree.zip";
    ASSERT_TRUE(testing::run_python("python_zip(r'" + archive.string() +
                                    "', [('bin/', b''), ('bin/java', b'#!'), ('lib/data/x.dat', b'd'), "
                                    "('release', b'r'), ('empty/', b'')])"));
    auto tree = scratch / "runtime";
    auto extracted = unzip(archive.string(), tree.string());
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    // A precondition of the test: if extraction already gave 0755, the checks below would pass
    // even with a chmod that did nothing.
    ASSERT_NE(testing::permission_bits(tree / "release"), 0755); // extraction sets no modes

    auto result = chmod(tree.string());
    ASSERT_EQ(shown(result), "value: 0");
    // The recursive iterator below yields what lies under the root but not the root itself, so the
    // root needs its own check.
    EXPECT_EQ(testing::permission_bits(tree), 0755);
    // Counting the visited entries keeps the loop from passing on an empty or half-extracted tree.
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        EXPECT_EQ(testing::permission_bits(entry.path()), 0755) << entry.path();
        ++checked;
    }
    EXPECT_EQ(checked, 7); // bin, bin/java, lib, lib/data, lib/data/x.dat, release, empty
}

// A program that starts and then fails is a value here, not an error: the error side is kept for
// programs that could not be started. The exact status is left open, and just zero is ruled out.
TEST_F(ChmodTest, MissingPathAnswersTheProgramsNonZeroStatus) {
    auto result = chmod((scratch / "absent").string());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_NE(*result, 0);
}

// Were the path split at its spaces, chmod would get names that don't exist and answer non-zero.
// The check of the file inside shows that the change also went below the named directory.
TEST_F(ChmodTest, PathWithSpaceAndCyrillicLettersIsOneArgument) {
    auto file = scratch / "Папка с пробелом" / "файл";
    write_file(file, "x");
    EXPECT_EQ(shown(chmod((scratch / "Папка с пробелом").string())), "value: 0");
    EXPECT_EQ(testing::permission_bits(file), 0755);
}

using ExecuteLauncherTest = ScratchTest;

// The stand-in "java" checks that it got exactly "-jar" and the jar path,
// then exits with the status the case names.
TEST_F(ExecuteLauncherTest, Table) {
    struct Case {
        std::string description;
        std::string java; // relative to scratch
        std::string body; // empty: no file
        // Read only when body is not empty, since otherwise no file is written to carry the mode.
        fs::perms mode;
        std::string jar;
        std::string expected;
    };
    const auto executable = fs::perms(0755);
    // The shell groups this as ((a && b) && c) || exit 99, so one failed test is enough to leave
    // with 99. No case expects 99, which makes a wrong argument visible in the compared status.
    const std::string checks_arguments =
        "[ \"$#\" = 2 ] && [ \"$1\" = -jar ] && [ \"$2\" = \"$EXPECTED_JAR\" ] || exit 99;";
    const std::vector<Case> cases = {
        {"exits 0", "java/bin/java", checks_arguments + " exit 0", executable, "launcher.jar", "value: 0"},
        {"prints and exits 1", "java/bin/java", checks_arguments + " echo started; exit 1", executable, "launcher.jar",
         "value: 1"},
        {"jar with space and Cyrillic letters", "java/bin/java", checks_arguments + " exit 0", executable,
         "Ардоване/Ardovane Launcher.jar", "value: 0"},
        {"java with space and Cyrillic letters", "Ява с пробелом/java", checks_arguments + " exit 3", executable,
         "launcher.jar", "value: 3"},
        {"missing java", "java/bin/absent", "", executable, "launcher.jar",
         "error: " + start_failure + os_error_text(ENOENT)},
        {"java without execute permission", "java/bin/plain", "exit 0", fs::perms(0644), "launcher.jar",
         "error: " + start_failure + os_error_text(EACCES)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        auto java = scratch / test.java;
        // Skipping the write is what makes the "missing java" case: the path is passed on although
        // nothing exists there, and the start fails with ENOENT.
        if (!test.body.empty())
            write_script(java, test.body, test.mode);
        auto jar = (scratch / test.jar).string();
        // The child inherits this variable and compares its second argument with it. The last
        // argument 1 overwrites the value left by the previous case. The jar is not created, as
        // the script just compares the path as text.
        setenv("EXPECTED_JAR", jar.c_str(), 1);
        EXPECT_EQ(shown(executelauncher(jar, java.string())), test.expected);
    }
    unsetenv("EXPECTED_JAR");
}

// A real launcher: a tiny jar made here, started with the machine's java.
TEST_F(ExecuteLauncherTest, RealJavaRunsATinyJarAndAnswersItsStatus) {
    if (!testing::have_program("javac") || !testing::have_program("jar") || !testing::have_program("java"))
        GTEST_SKIP() << "javac, jar or java is missing on this machine";
    auto sources = scratch / "src";
    write_file(sources / "Main.java",
               "public class Main { public static void main(String[] a) throws Exception {\n"
               "  java.nio.file.Files.writeString(java.nio.file.Path.of(System.getenv(\"LAUNCHER_RECORD\")),\n"
               "      \"ran with \" + a.length + \" arguments\");\n"
               "  System.exit(3); } }\n");
    auto jar = scratch / "Ардоване" / "Ardovane Launcher.jar";
    fs::create_directories(jar.parent_path());
    // The entry class is written into the jar by the e flag, so -jar needs no class name. The
    // quotes keep the space in the jar path within one argument, and the cd affects just the shell
    // started here.
    ASSERT_TRUE(testing::run_shell("cd '" + sources.string() + "' && javac -d classes Main.java && jar cfe '" +
                                   jar.string() + "' Main -C classes ."));
    auto record = scratch / "record";
    setenv("LAUNCHER_RECORD", record.c_str(), 1);
    // The bare name is looked up in PATH, unlike the full paths used in the table.
    auto result = executelauncher(jar.string(), "java");
    unsetenv("LAUNCHER_RECORD");
    // The 3 comes from System.exit in Main. A JVM that fails to load the jar ends with 1, so the
    // two can't be confused.
    EXPECT_EQ(shown(result), "value: 3");
    EXPECT_EQ(testing::read_file(record), "ran with 0 arguments");
}

} // namespace
} // namespace ardovane::commands
