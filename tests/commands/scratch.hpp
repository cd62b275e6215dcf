#pragma once
// Shared helpers of the command tests: a scratch directory per test, small
// file helpers, and a way to run the archive-making tools.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace ardovane::testing {

namespace fs = std::filesystem;

// A fresh directory under the temporary directory, removed afterwards.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ardovane-commands-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(scratch, ignored);
    }
    fs::path scratch;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

inline void write_script(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0755)) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, mode);
}

// Every entry below `root`, by relative path: file content, or "<dir>".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto relative = fs::relative(entry.path(), root).string();
        tree[relative] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    }
    return tree;
}

inline int permission_bits(const fs::path& path) {
    struct stat metadata {};
    if (lstat(path.c_str(), &metadata) != 0)
        return -1;
    return static_cast<int>(metadata.st_mode & 07777);
}

inline bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a Python snippet with the fixture helpers imported; true on success.
inline bool run_python(const std::string& code) {
    auto script = fs::temp_directory_path() / ("ardovane-fixture-" + std::to_string(getpid()) + ".py");
    write_file(script, "import sys\nsys.path.insert(0, '" ARDOVANE_SOURCE_DIR "/tests/archive')\n"
                       "from zip_fixtures import *\nimport zipfile\n" +
                           code + "\n");
    int status = std::system(("python3 '" + script.string() + "'").c_str());
    fs::remove(script);
    return status == 0;
}

// An answer as one readable line, so that a failed comparison shows it.
template <typename Value>
std::string shown(const std::expected<Value, std::string>& answer) {
    if (!answer)
        return "error: " + answer.error();
    if constexpr (std::is_void_v<Value>)
        return "success";
    else
        return "value: " + std::to_string(*answer);
}

inline bool run_shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

} // namespace ardovane::testing
