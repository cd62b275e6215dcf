#pragma once
// A private temporary directory for a test, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ardovane::host::testing {

class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ardovane-host-XXXXXX").string();
        root_ = std::filesystem::canonical(mkdtemp(pattern.data())).string();
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The canonical root, without a trailing "/".
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    std::string directory(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
        return path(relative);
    }
    std::string file(const std::string& relative, const std::string& content = "x") const {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative)) << content;
        return path(relative);
    }
    std::string link(const std::string& relative, const std::string& target) const {
        std::filesystem::create_symlink(target, path(relative));
        return path(relative);
    }

private:
    std::string root_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream stream(path);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

} // namespace ardovane::host::testing
