// ZIP extraction with archives made here by Info-ZIP zip, Python's zipfile
// and byte by byte: where entries land, what is applied, and every failure.

#include "archive/unzip.hpp"
#include "commands/scratch.hpp"
#include "text/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ardovane::commands {
namespace {

using testing::read_file;
using testing::shown;
using testing::tree_of;
using testing::write_file;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
// Stands for a directory wherever a Tree gives a path's content. A file holding exactly this text
// would look the same in a comparison, so no test entry may contain it.
const std::string dir = "<dir>";

// Holds the two paths and the umask that the tests share. Each test writes an archive, calls
// `extract` and compares the answer as text and the output as a whole Tree, so a stray file fails
// a test just as a missing one does.
class UnzipTest : public testing::ScratchTest {
protected:
    // The base class goes first because `scratch` is used right after it. Both paths are only
    // named here, not created: several tests rely on the output, or the archive, not existing yet.
    void SetUp() override {
        ScratchTest::SetUp();
        archive = scratch / "archive.zip";
        // Deep enough that a name climbing out would land inside scratch.
        output = scratch / "deep" / "er" / "out";
        // Fixes the mode bits that the tests compare: a file asked for with 0666 becomes 0644, a
        // directory asked for with 0777 becomes 0755, whatever umask the test run was started
        // with.
        previous_umask = umask(022);
    }
    // The umask belongs to the whole process, so without this it would carry over into the tests
    // that run after this one.
    void TearDown() override {
        umask(previous_umask);
        ScratchTest::TearDown();
    }

    // Puts an assignment of `path` before the code, so the snippets can name the archive without
    // quoting it themselves. The raw literal keeps backslashes as they are, but a single quote in
    // the scratch path would end it early.
    bool python(const std::string& code) { return testing::run_python("path = r'" + archive.string() + "'\n" + code); }

    // Leaves the number of extra workers at its default. The result becomes one string, "success"
    // or "error: ...", so that one comparison covers both the outcome and its wording.
    std::string extract() { return shown(unzip(archive.string(), output.string())); }

    // Nothing may appear in scratch but the archive and the output tree.
    void expect_nothing_outside_output() {
        // Walks all of scratch, not just the output, so a test that keeps other files there (a
        // source tree, a link's target) cannot call this.
        for (const auto& [path, content] : tree_of(scratch)) {
            // The parents are allowed because extraction creates them along with the output. The
            // last prefix ends in a slash, so a sibling such as "deep/er/out2" is still reported.
            bool allowed = path == "archive.zip" || path == "deep" || path == "deep/er" || path == "deep/er/out" ||
                           path.starts_with("deep/er/out/");
            // EXPECT rather than ASSERT: the walk goes on and names each stray path, not just the
            // first.
            EXPECT_TRUE(allowed) << "written outside the output: " << path;
        }
    }

    fs::path archive;
    fs::path output;
    // The umask from before SetUp, which TearDown puts back.
    mode_t previous_umask = 0;
};

// Hand-made archives whose names try every trick of the name rule.
TEST_F(UnzipTest, NameRuleTable) {
    struct Case {
        std::string description;
        std::string entries; // Python list for raw_zip: (name bytes, data, flags)
        // Paths are relative to the output. Directories made only as parents must be listed too:
        // the name "a/../b" needs both "a" and "a/b".
        Tree expected;
    };
    // An absolute name pointing into scratch: it lands below the output,
    // under every component of that path.
    auto absolute = (scratch / "absolute").string();
    // Takes the tree by value and adds the chain of directories for the absolute name. For
    // "/tmp/s/absolute" these are "tmp", "tmp/s" and "tmp/s/absolute".
    auto absolute_tree = [&](Tree tree) {
        std::string prefix;
        // `relative_path` drops the leading "/", so the first component is a plain name like the
        // keys of the other trees.
        for (const auto& component : fs::path(absolute).relative_path()) {
            prefix += (prefix.empty() ? "" : "/") + component.string();
            tree[prefix] = dir;
        }
        // The loop marked the last component as a directory as well. It is the file itself, so its
        // mark is replaced by the data that the case below gives the absolute entry.
        tree[prefix] = "2";
        return tree;
    };
    // Names pass through two layers of escapes: `\\\\` here is `\\` in the Python literal and one
    // backslash in the archive, and `\\x80` is the single byte 0x80. In code page 437 that byte is
    // U+00C7, and the bytes C3 A9 are two characters, U+251C and U+2310; with flag 0x800 the same
    // two bytes are the one character U+00E9.
    const std::vector<Case> cases = {
        {"dot-dot is dropped, not resolved", "[(b'a/../b', b'1', 0)]", {{"a", dir}, {"a/b", "1"}}},
        // Should the rule ever break, these names still land inside scratch.
        {"climbing and absolute names stay inside",
         "[(b'../../x', b'1', 0), (b'" + absolute + "', b'2', 0), (b'./y', b'3', 0), (b'../../../z', b'4', 0)]",
         absolute_tree({{"x", "1"}, {"y", "3"}, {"z", "4"}})},
        {"backslashes separate components",
         "[(b'dir\\\\sub\\\\f', b'1', 0), (b'..\\\\..\\\\w', b'2', 0)]",
         {{"dir", dir}, {"dir/sub", dir}, {"dir/sub/f", "1"}, {"w", "2"}}},
        {"a directory entry only creates the directory",
         "[(b'dir/', b'', 0), (b'dir/inner/', b'', 0)]",
         {{"dir", dir}, {"dir/inner", dir}}},
        {"a file before its directory entry creates the directory",
         "[(b'dir/f', b'1', 0), (b'dir/', b'', 0)]",
         {{"dir", dir}, {"dir/f", "1"}}},
        {"directory entries naming the output itself are accepted",
         "[(b'../', b'', 0), (b'./', b'', 0), (b'/', b'', 0), (b'f', b'1', 0)]",
         {{"f", "1"}}},
        {"code page 437 without the UTF-8 flag",
         "[(b'\\x80z', b'1', 0), (b'\\xc3\\xa9', b'2', 0)]",
         {{"\u00C7z", "1"}, {"\u251C\u2310", "2"}}},
        {"UTF-8 with the flag",
         "[(b'\\xd0\\xaf\\xd0\\xb2\\xd0\\xb0/\\xc3\\xa9', b'1', 0x800)]",
         {{"Ява", dir}, {"Ява/\u00E9", "1"}}},
        // The ZIP reader hands over a stored NUL as a space, so the name is
        // kept whole; it still cannot leave the output.
        {"NUL in a name", "[(b'a\\x00/../../b', b'1', 0)]", {{"a ", dir}, {"a /b", "1"}}},
        {"later entries overwrite earlier ones", "[(b'f', b'first', 0), (b'./f', b'second', 0)]", {{"f", "second"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        // Extraction leaves unrelated files in the output alone, so the entries of the case before
        // would otherwise show up in this comparison.
        fs::remove_all(scratch / "deep");
        // A failed ASSERT leaves the whole test, not just this case: with no archive made, the
        // answer below would say nothing about names.
        ASSERT_TRUE(python("raw_zip(path, " + test.entries + ")"));
        EXPECT_EQ(extract(), "success");
        EXPECT_EQ(tree_of(output), test.expected);
        // Were ".." resolved, "../../x" would land at "deep/x" and "../../../z" at "z" directly in
        // scratch. Neither is on the allowed list, so both would be reported here.
        expect_nothing_outside_output();
    }
}

TEST_F(UnzipTest, InfoZipTreeIsReproducedWithoutModesAndWithLinksAsFiles) {
    if (!testing::have_program("zip"))
        GTEST_SKIP() << "Info-ZIP zip is missing";
    auto source = scratch / "source";
    std::string large;
    // Gives the same text on each run without a data file: it begins 0, 7919, 5831 (15838 - 10007)
    // and comes to about 389,000 characters.
    for (int index = 0; index < 100000; ++index)
        large += std::to_string(index * 7919 % 10007);
    write_file(source / "bin" / "java", "#!/bin/sh\n");
    // Differs on purpose from the 0644 expected after extraction: with equal modes the check below
    // could not tell an applied mode from an ignored one.
    fs::permissions(source / "bin" / "java", fs::perms(0755));
    write_file(source / "lib" / "modules", large);
    write_file(source / "lib" / "empty", "");
    write_file(source / "with space.txt", "text");
    // No file lies below this directory, so it can reach the output only through a directory entry
    // of its own.
    fs::create_directories(source / "conf" / "empty-dir");
    fs::create_symlink("lib/modules", source / "link");
    // The `cd` makes the stored names relative to the source. `-y` stores the link as a link, with
    // its target as the data; without it zip would follow the link and pack a second copy of the
    // large text.
    ASSERT_TRUE(testing::run_shell("cd '" + source.string() + "' && zip -q -r -y '" + archive.string() + "' ."));
    fs::remove_all(source);

    ASSERT_EQ(extract(), "success");
    // Names are ASCII here: how Info-ZIP stores other names depends on the
    // locale it runs in; the decoding has its own hand-made cases.
    Tree expected = {{"bin", dir},           {"bin/java", "#!/bin/sh\n"}, {"lib", dir},
                     {"lib/modules", large}, {"lib/empty", ""},           {"with space.txt", "text"},
                     {"conf", dir},          {"conf/empty-dir", dir},     {"link", "lib/modules"}};
    // The link counts as a file whose content is its target path, "lib/modules", not the text of
    // the file it pointed to.
    EXPECT_EQ(tree_of(output), expected);
    EXPECT_EQ(testing::permission_bits(output / "bin" / "java"), 0644);
    EXPECT_EQ(testing::permission_bits(output / "conf" / "empty-dir"), 0755);
    struct stat link_metadata {};
    // `lstat` matters here: "lib/modules" lies beside "link" in the output, so `stat` would follow
    // a real link to it and report a regular file in either case.
    ASSERT_EQ(lstat((output / "link").c_str(), &link_metadata), 0);
    EXPECT_TRUE(S_ISREG(link_metadata.st_mode));
}

TEST_F(UnzipTest, PythonMethodsAndZip64AllExtract) {
    struct Case {
        std::string description;
        std::string code;
    };
    // Over 8 KiB of incompressible and of repetitive data per entry, so the
    // copy loop turns many times.
    const std::string entries =
        "[('dir/', b''), ('dir/random.bin', random_data), ('text.txt', b'line\\n' * 30000), ('empty', b'')]";
    // All of these must give one and the same tree. An entry with a third item names its own
    // method, as in the last case; the others take the method passed to `python_zip`.
    const std::vector<Case> cases = {
        {"stored", "python_zip(path, " + entries + ", zipfile.ZIP_STORED)"},
        {"deflate", "python_zip(path, " + entries + ", zipfile.ZIP_DEFLATED)"},
        {"bzip2", "python_zip(path, " + entries + ", zipfile.ZIP_BZIP2)"},
        {"ZIP64 records", "python_zip(path, " + entries + ", zipfile.ZIP_DEFLATED, force_zip64=True)"},
        {"mixed methods",
         "python_zip(path, [('dir/', b''), ('dir/random.bin', random_data, zipfile.ZIP_STORED), "
         "('text.txt', b'line\\n' * 30000, zipfile.ZIP_BZIP2), ('empty', b'', zipfile.ZIP_DEFLATED)])"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        fs::remove_all(scratch / "deep");
        auto random_file = scratch / "random.bin";
        // The random bytes are made in Python, before the snippet that packs them, and also
        // written to a file beside the archive. Reading that file back gives this side the same
        // 100,000 bytes to compare with.
        ASSERT_TRUE(python("import random\nrandom.seed(7)\nrandom_data = random.randbytes(100000)\n"
                           "open(r'" +
                           random_file.string() + "', 'wb').write(random_data)\n" + test.code));
        EXPECT_EQ(extract(), "success");
        std::string text;
        for (int index = 0; index < 30000; ++index)
            text += "line\n";
        Tree expected = {{"dir", dir}, {"dir/random.bin", read_file(random_file)}, {"text.txt", text}, {"empty", ""}};
        EXPECT_EQ(tree_of(output), expected);
        fs::remove(random_file);
    }
}

TEST_F(UnzipTest, RepeatedExtractionTruncatesTargetsAndLeavesOtherFilesAlone) {
    ASSERT_TRUE(python("python_zip(path, [('a/b.txt', b'short'), ('c.txt', b'data')])"));
    // Far longer than the new content: writing "short" over it without truncating would leave
    // 99,995 old characters behind.
    write_file(output / "a" / "b.txt", std::string(100000, 'L'));
    // Lies at the top level, where no entry has its name. Inside a directory that the archive also
    // brings it would not survive, as "jre/lib/stale" shows in a later test.
    write_file(output / "unrelated", "keep me");
    ASSERT_EQ(extract(), "success");
    Tree expected = {{"a", dir}, {"a/b.txt", "short"}, {"c.txt", "data"}, {"unrelated", "keep me"}};
    EXPECT_EQ(tree_of(output), expected);
    // The second run meets its own results, so existing files and directories must not count as
    // errors.
    ASSERT_EQ(extract(), "success");
    EXPECT_EQ(tree_of(output), expected);
}

TEST_F(UnzipTest, OutputIsCreatedWithParentsAndMayBeALinkToADirectory) {
    ASSERT_TRUE(python("python_zip(path, [('f', b'1')])"));
    ASSERT_EQ(extract(), "success");
    EXPECT_EQ(tree_of(output), (Tree{{"f", "1"}}));
    // The parent is created by the extraction too, with 0777 less the umask of 022.
    EXPECT_EQ(testing::permission_bits(scratch / "deep"), 0755);

    fs::create_symlink(output, scratch / "link-to-out");
    // The output path itself may be a link and is followed, unlike links found inside the output,
    // which are replaced.
    EXPECT_EQ(shown(unzip(archive.string(), (scratch / "link-to-out").string())), "success");
}

// Each top-level entry replaces what had its name, whatever that was, in one
// step: a link is replaced, never followed, so nothing lands outside.
TEST_F(UnzipTest, TopLevelEntriesReplaceWhatIsThereAndLinksAreNotFollowed) {
    ASSERT_TRUE(python("python_zip(path, [('jre/bin/java', b'new java'), ('jre/lib/x', b'new lib'), "
                       "('was-dir', b'file now'), ('via-link/f', b'inside'), ('file-link', b'plain')])"));
    write_file(output / "jre" / "bin" / "java", "old java");
    // Absent from the expected tree below: "jre" is replaced as a whole and not merged, so files
    // of an older runtime do not mix with the new ones.
    write_file(output / "jre" / "lib" / "stale", "from an older runtime");
    // A directory with content stands where the archive has a plain file, so removing an empty
    // directory would not be enough.
    write_file(output / "was-dir" / "deep" / "f", "old");
    write_file(output / "unrelated", "keep me");
    fs::create_directories(scratch / "elsewhere");
    write_file(scratch / "elsewhere-file", "not mine");
    // If this link were followed, "via-link/f" would be written into "elsewhere". The next link
    // does the same for a plain file, whose content would be overwritten.
    fs::create_directory_symlink(scratch / "elsewhere", output / "via-link");
    fs::create_symlink(scratch / "elsewhere-file", output / "file-link");

    ASSERT_EQ(extract(), "success");

    Tree expected = {{"jre", dir},
                     {"jre/bin", dir},
                     {"jre/bin/java", "new java"},
                     {"jre/lib", dir},
                     {"jre/lib/x", "new lib"},
                     {"was-dir", "file now"},
                     {"via-link", dir},
                     {"via-link/f", "inside"},
                     {"file-link", "plain"},
                     {"unrelated", "keep me"}};
    EXPECT_EQ(tree_of(output), expected);
    // Asks about the path itself, since a link to a directory with the same content could pass for
    // a directory in a tree.
    EXPECT_FALSE(fs::is_symlink(output / "via-link"));
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
    EXPECT_EQ(read_file(scratch / "elsewhere-file"), "not mine");
}

// A killed extraction leaves its work directory; the next one removes it,
// but not one that a running extraction holds.
TEST_F(UnzipTest, LeftoversOfAKilledExtractionAreRemoved) {
    ASSERT_TRUE(python("python_zip(path, [('jre/bin/java', b'java')])"));
    // Nobody holds a lock on this one, which is how it looks after its extraction was killed.
    write_file(output / ".ardovane-unzip-Kd83js" / "jre" / "bin" / "java", "half");
    write_file(output / ".ardovane-unzip-busy01" / "x", "in use");
    int busy = open((output / ".ardovane-unzip-busy01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    // A `flock` lock belongs to the open file description, not to the process. The extraction
    // opens the directory anew, so it meets this lock even though it runs in the same process.
    ASSERT_EQ(flock(busy, LOCK_EX), 0);

    ASSERT_EQ(extract(), "success");
    // Closing gives up the lock, so it must come after the extraction; earlier, the busy directory
    // would count as a leftover as well.
    close(busy);

    Tree expected = {{"jre", dir},
                     {"jre/bin", dir},
                     {"jre/bin/java", "java"},
                     {".ardovane-unzip-busy01", dir},
                     {".ardovane-unzip-busy01/x", "in use"}};
    EXPECT_EQ(tree_of(output), expected);
}

// Failures: what the command answers and what is on disk afterwards.
TEST_F(UnzipTest, FailureTable) {
    struct Case {
        std::string description;
        std::function<bool(const fs::path&)> make; // writes the archive into scratch
        std::string expected;                      // "{archive}" stands for its canonical path
        std::optional<Tree> tree;                  // nullopt: the output must not exist
    };
    // The returned function keeps its own copy of the code, since it runs later, when the table is
    // walked. It ignores the directory argument because `python` already knows the archive's path.
    auto python_maker = [this](std::string code) { return [this, code](const fs::path&) { return python(code); }; };
    const std::string three_entries = "[('first.txt', b'1'), ('middle.txt', random_data), ('last.txt', b'3')]";
    // Must stand before any snippet that uses `random_data`. Random bytes hardly compress, so the
    // archive stays above 50,000 bytes and cutting it to 40,000 removes the directory records at
    // its end.
    const std::string random = "import random\nrandom.seed(3)\nrandom_data = random.randbytes(50000)\n";
    // The placeholder stays in the text until the loop below fills it in.
    const auto reader = [](const std::string& reason) { return "error: cannot read archive '{archive}': " + reason; };
    const auto entry = [](const std::string& name, const std::string& reason) {
        return "error: cannot extract entry '" + name + "': " + reason;
    };
    // The flipped offsets are counted from the ZIP layout. Byte 28 of a central directory record
    // is the low byte of the name's length. In the deflate case the first entry takes 30 bytes of
    // header, 9 of name and 1 of data, written as 31 + 9; then come 30 of header and 5 of name,
    // and 10 more lead into the compressed data, at offset 85.
    const std::vector<Case> cases = {
        {"missing archive", [](const fs::path&) { return true; }, "error: " + os_error_text(ENOENT), std::nullopt},
        {"not an archive",
         [this](const fs::path&) {
             write_file(archive, "just text\n");
             return true;
         },
         reader("not a ZIP archive"), std::nullopt},
        {"empty file",
         [this](const fs::path&) {
             write_file(archive, "");
             return true;
         },
         reader("not a ZIP archive"), std::nullopt},
        {"truncated archive", python_maker(random + "python_zip(path, " + three_entries + ")\ntruncate(path, 40000)"),
         reader("not a ZIP archive"), std::nullopt},
        {"damaged central directory",
         python_maker(random + "python_zip(path, " + three_entries +
                      ")\n"
                      "flip_byte(path, central_directory_offset(path) + 28)"),
         reader("damaged archive structure"), std::nullopt},
        {"UTF-8 flag with invalid bytes", python_maker("raw_zip(path, [(b'u\\xff\\xfe', b'1', 0x800)])"),
         reader("damaged archive structure"), std::nullopt},
        // A failed extraction puts nothing in place, not even the entries
        // before the failing one, and leaves no work directory.
        {"bad CRC-32",
         python_maker(random + "python_zip(path, " + three_entries + ")\ncorrupt_crc(path, 'middle.txt')"),
         entry("middle.txt", "CRC-32 mismatch"), Tree{}},
        {"damaged deflate data",
         python_maker("raw_zip(path, [(b'first.txt', b'1', 0), (b'd.txt', bytes(range(256)) * 40, 0, 8)])\n"
                      "flip_byte(path, 31 + 9 + 30 + 5 + 10)"),
         entry("d.txt", "damaged compressed data"), Tree{}},
        {"LZMA entry",
         python_maker("python_zip(path, [('first.txt', b'1'), ('l.txt', b'lz' * 100, zipfile.ZIP_LZMA), "
                      "('last.txt', b'3')])"),
         entry("l.txt", "unsupported compression method 14"), Tree{}},
        {"encrypted entry",
         [this](const fs::path& directory) {
             // The shell command removes this file again once it is packed; left in scratch, it
             // would be reported as written outside the output.
             write_file(directory / "s.txt", "secret");
             return testing::have_program("zip") &&
                    testing::run_shell("cd '" + directory.string() + "' && zip -q -P pw '" + archive.string() +
                                       "' s.txt && rm s.txt");
         },
         entry("s.txt", "encrypted entries are not supported"), Tree{}},
        {"file entry with an empty path",
         python_maker("raw_zip(path, [(b'first.txt', b'1', 0), (b'..', b'x', 0), (b'last.txt', b'3', 0)])"),
         entry("..", "the name leaves no path inside the output directory"), Tree{}},
        {"file entry onto a directory", python_maker("raw_zip(path, [(b'd/', b'', 0), (b'd', b'x', 0)])"),
         entry("d", os_error_text(EISDIR)), Tree{}},
        {"directory entry onto a file", python_maker("raw_zip(path, [(b'f', b'x', 0), (b'f/', b'', 0)])"),
         entry("f/", os_error_text(EEXIST)), Tree{}},
        {"file below a file", python_maker("raw_zip(path, [(b'f', b'x', 0), (b'f/g', b'y', 0)])"),
         entry("f/g", os_error_text(ENOTDIR)), Tree{}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        fs::remove_all(scratch / "deep");
        // Each maker starts without an archive, so one that writes nothing cannot pass on the
        // archive of the case before.
        fs::remove(archive);
        ASSERT_TRUE(test.make(scratch));
        auto expected = test.expected;
        if (auto at = expected.find("{archive}"); at != std::string::npos)
            expected.replace(at, 9, fs::weakly_canonical(archive).string());
        EXPECT_EQ(extract(), expected);
        if (!test.tree) {
            // Checks the topmost parent: when the archive cannot be read, not even the directories
            // above the output may have been made. An empty Tree means something else: the output
            // exists and holds nothing.
            EXPECT_FALSE(fs::exists(scratch / "deep"));
            continue;
        }
        ASSERT_TRUE(fs::is_directory(output));
        auto tree = tree_of(output);
        // Partly written files are kept; only their presence is checked.
        for (auto& [path, content] : tree) {
            if (test.tree->count(path) && test.tree->at(path).starts_with("<") && content != dir)
                content = test.tree->at(path);
        }
        EXPECT_EQ(tree, *test.tree);
        expect_nothing_outside_output();
    }
}

// Large entries go to extra threads: whatever their number, the tree and the
// answer are those of one pass in archive order (duplicates: the last one
// wins; clashing paths; the first failing entry named, never a later one).
TEST_F(UnzipTest, ExtraWorkersChangeNeitherTreeNorAnswer) {
    struct Case {
        std::string description;
        std::string entries;  // Python list for python_zip; big(n) gives n random bytes, n >= 1 MiB
        std::string damage;   // Python run after the archive is made
        std::string expected; // the answer
        Tree tree;            // what is in place
    };
    // With a fill value `big` repeats one byte, so the expected content can be rebuilt in C++.
    // Without one it gives seeded random bytes, used in the failing cases, where no content is
    // compared.
    const std::string prelude = "import random\nrandom.seed(7)\n"
                                "def big(size, fill=None):\n"
                                "    return bytes([fill]) * size if fill is not None else random.randbytes(size)\n";
    const int mib = 1024 * 1024;
    // Large contents are compared by size and hash, so that a failure stays readable.
    auto summary = [](Tree tree) {
        // Only contents change; paths and short texts, "<dir>" among them, stay readable. Both
        // sides of a comparison must go through this, and the hashes are comparable because both
        // are made in the same run.
        for (auto& [path, content] : tree) {
            if (content.size() > 64)
                content =
                    std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(content));
        }
        return tree;
    };
    auto big = [&](int size, int fill) { return "big(" + std::to_string(size) + ", " + std::to_string(fill) + ")"; };
    // The two "dup" entries differ in fill and in size, so a wrong winner shows in both. "-" and
    // "." sort before "/", so "a/big-x" and "a/big.d/f" come between "a/big" and anything that
    // would lie below it: a check for clashing paths must not take such neighbours for children.
    const std::vector<Case> cases = {
        {"independent large files, duplicates and names that sort together",
         "[('a/small', b's'), ('a/big', " + big(2 * mib, 1) + "), ('a/big-x', " + big(mib, 2) + "), ('dup', " +
             big(mib, 3) + "), ('a/big.d/f', b'f'), ('dup', " + big(mib + 5, 4) + "), ('z', " + big(3 * mib, 5) + ")]",
         "", "success",
         Tree{{"a", dir},
              {"a/small", "s"},
              {"a/big", std::string(2 * mib, '\1')},
              {"a/big-x", std::string(mib, '\2')},
              {"a/big.d", dir},
              {"a/big.d/f", "f"},
              {"dup", std::string(mib + 5, '\4')},
              {"z", std::string(3 * mib, '\5')}}},
        {"a large file where a later entry needs a directory",
         "[('c', " + big(mib, 1) + "), ('c/d', b'x'), ('e', " + big(2 * mib, 2) + ")]", "",
         "error: cannot extract entry 'c/d': " + os_error_text(ENOTDIR), Tree{}},
        {"a small entry fails before a damaged large one",
         "[('first', b'1'), ('second', random.randbytes(5000)), ('large', big(2 * 1048576)), ('last', b'3')]",
         "corrupt_crc(path, 'second')\ncorrupt_crc(path, 'large')",
         "error: cannot extract entry 'second': CRC-32 mismatch", Tree{}},
        {"a damaged large entry before many small ones",
         "[('large', big(3 * 1048576))] + [('s%d' % i, random.randbytes(20000)) for i in range(40)]",
         "corrupt_crc(path, 'large')", "error: cannot extract entry 'large': CRC-32 mismatch", Tree{}},
        {"a damaged small entry after a large one",
         "[('large', big(3 * 1048576)), ('other', big(2 * 1048576)), ('small', random.randbytes(5000))]",
         "corrupt_crc(path, 'small')", "error: cannot extract entry 'small': CRC-32 mismatch", Tree{}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        fs::remove(archive);
        ASSERT_TRUE(python(prelude + "python_zip(path, " + test.entries + ")\n" + test.damage));
        // Zero extra workers is the plain single pass; the other counts must match the same
        // expected answer and tree. One archive serves all three runs.
        for (unsigned extra_workers : {0u, 1u, 3u}) {
            SCOPED_TRACE(std::to_string(extra_workers) + " extra workers");
            // Cleared for each worker count, not just for each case, or the tree left by one run
            // could hide what the next one failed to write.
            fs::remove_all(scratch / "deep");
            EXPECT_EQ(shown(unzip(archive.string(), output.string(), extra_workers)), test.expected);
            EXPECT_EQ(summary(tree_of(output)), summary(test.tree));
            expect_nothing_outside_output();
        }
    }
}

TEST_F(UnzipTest, OutputThatIsNotADirectoryGivesTheQuotedText) {
    ASSERT_TRUE(python("python_zip(path, [('f', b'1')])"));
    struct Case {
        std::string file_name;
        std::string quoted_name; // as it appears inside the quoted form
    };
    // The last name is split into two literals because a hex escape takes in all hex digits that
    // follow: in one piece, the "b" of "byte" would become part of `\xFF`. Valid UTF-8 is expected
    // unchanged, while the lone byte FF is shown as an escape.
    const std::vector<Case> cases = {
        {"plain-file", "plain-file"},
        {"Ардоване файл", "Ардоване файл"},
        {"quote\"back\\slash'tick", "quote\\\"back\\\\slash\\'tick"},
        {"line\nbreak\ttab", "line\\nbreak\\ttab"},
        {"bad\xFF"
         "byte",
         "bad\\xFFbyte"},
    };
    // The expected texts need the resolved path, since scratch itself may lie behind a link.
    auto base = fs::canonical(scratch).string();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.quoted_name);
        auto file = scratch / test.file_name;
        write_file(file, "not a directory");
        EXPECT_EQ(shown(unzip(archive.string(), file.string())),
                  "error: path \"\"" + base + "/" + test.quoted_name + "\"\" is not a directory");
        // The refusal must leave the file as it was, neither truncated nor replaced.
        EXPECT_EQ(read_file(file), "not a directory");
    }
    // Through a link, the canonical path of the file is named.
    fs::create_symlink(scratch / "plain-file", scratch / "link");
    // Uses the "plain-file" that the first case above left in scratch; the link's own name must
    // not appear in the answer.
    EXPECT_EQ(shown(unzip(archive.string(), (scratch / "link").string())),
              "error: path \"\"" + base + "/plain-file\"\" is not a directory");
}

TEST_F(UnzipTest, MissingArchiveCreatesNothing) {
    // No archive was written: SetUp only chose its path. The answer must come before any directory
    // is made, which the next line checks at the topmost parent.
    EXPECT_EQ(extract(), "error: " + os_error_text(ENOENT));
    EXPECT_FALSE(fs::exists(scratch / "deep"));
}

} // namespace
} // namespace ardovane::commands
