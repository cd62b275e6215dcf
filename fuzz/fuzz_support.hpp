#pragma once
// Small helpers shared by the fuzz targets: a scratch directory per process,
// the input as text, and a check that aborts (so libFuzzer keeps the input)
// with a line saying what was wrong.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzzing {

inline void require(bool condition, std::string_view what) {
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at each `separator`, at most `parts` pieces (the last one
// keeps the rest).
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator, std::size_t parts) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < parts) {
        auto at = text.find(separator);
        if (at == std::string_view::npos)
            break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

// A directory of this process, on a memory file system when there is one,
// made at first use and reused for every input.
inline const std::filesystem::path& scratch_root() {
    static const std::filesystem::path root = [] {
        std::string base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/ardovane-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "mkdtemp of the scratch root");
        std::filesystem::path made(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_root(), ignored);
        });
        return made;
    }();
    return root;
}

// A fresh, empty directory for one input, removed with everything in it when
// the object goes.
class FreshDirectory {
public:
    explicit FreshDirectory(std::string_view name) : path_(scratch_root() / name) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        require(std::filesystem::create_directory(path_), "create a fresh directory");
    }
    ~FreshDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    FreshDirectory(const FreshDirectory&) = delete;
    FreshDirectory& operator=(const FreshDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> entry_names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "open a scratch file");
    require(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "write a scratch file");
    require(std::fclose(file) == 0, "close a scratch file");
}

inline std::string read_text(const std::filesystem::path& path) {
    std::string content;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return content;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    return content;
}

} // namespace fuzzing
