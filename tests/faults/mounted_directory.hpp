#pragma once
// A file system of its own for one test: mounted on a fresh directory and
// unmounted again at the end. Mounting needs root; where it is refused, the
// test skips with the reason.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <sys/mount.h>

namespace ardovane::testing {

class MountedDirectory {
public:
    // e.g. ("tmpfs", "size=1m"); `outside()` is a scratch directory beside it.
    MountedDirectory(const char* type, const char* options) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ardovane-mount-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            refusal_ = std::strerror(errno);
            return;
        }
        outside_ = pattern;
        path_ = outside_ / "mounted";
        std::filesystem::create_directory(path_);
        if (mount(type, path_.c_str(), type, 0, options) != 0) {
            refusal_ = std::string("cannot mount ") + type + ": " + std::strerror(errno);
            std::filesystem::remove_all(outside_);
            return;
        }
        mounted_ = true;
    }
    MountedDirectory(const MountedDirectory&) = delete;
    MountedDirectory& operator=(const MountedDirectory&) = delete;
    ~MountedDirectory() {
        if (!mounted_)
            return;
        umount2(path_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(outside_);
    }

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& outside() const { return outside_; }

private:
    std::filesystem::path outside_;
    std::filesystem::path path_;
    std::string refusal_;
    bool mounted_ = false;
};

} // namespace ardovane::testing
