#include "downloader/partial_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "os/descriptor.hpp"

namespace ardovane::downloader {

namespace {

constexpr const char* url_attribute = "user.ardovane.url";
constexpr const char* validator_attribute = "user.ardovane.validator";
constexpr const char* partial_suffix = ".ardovane-part";
constexpr std::uint64_t writeback_step = 8 * 1024 * 1024;

std::optional<std::string> read_attribute(int descriptor, const char* name) {
    ssize_t size = fgetxattr(descriptor, name, nullptr, 0);
    if (size < 0)
        return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t read = fgetxattr(descriptor, name, value.data(), value.size());
    if (read < 0)
        return std::nullopt; // changed in between (ERANGE) or gone: not resumed
    value.resize(static_cast<std::size_t>(read));
    return value;
}

bool write_attribute(int descriptor, const char* name, const std::string& value) {
    return fsetxattr(descriptor, name, value.data(), value.size(), 0) == 0;
}

void remove_attributes(int descriptor) {
    fremovexattr(descriptor, url_attribute);
    fremovexattr(descriptor, validator_attribute);
}

// A validator goes into a request header: no control characters.
bool is_header_safe(const std::string& text) {
    for (unsigned char character : text) {
        if (character < 0x20 || character == 0x7f)
            return false;
    }
    return !text.empty();
}

} // namespace

std::string replaced_file(const std::string& path) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return path;
    std::unique_ptr<char, decltype(&std::free)> resolved{realpath(path.c_str(), nullptr), std::free};
    struct stat target {};
    if (!resolved || stat(resolved.get(), &target) != 0 || !S_ISREG(target.st_mode))
        return path;
    return resolved.get();
}

std::optional<std::string> partial_path(const std::string& target) {
    auto slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return directory + "." + name + partial_suffix;
}

PartialFile::~PartialFile() {
    if (descriptor_ < 0)
        return;
    if (!resumable_)
        remove();
    close();
}

bool PartialFile::open_locked(const std::string& path) {
    path_ = path;
    // A holder before us may have renamed the file over its target or
    // removed it while we waited: then the lock is on a file that the path no
    // longer names, and the path is opened again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor_ < 0)
            return false;
        int locked = 0;
        while ((locked = flock(descriptor_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            close();
            return false;
        }
        if (names_open_file())
            return true;
        close();
    }
    return false;
}

std::optional<ResumePoint> PartialFile::resume_point(const std::string& url) {
    resumable_ = false;
    struct stat status {};
    if (fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
        return std::nullopt;
    auto recorded_url = read_attribute(descriptor_, url_attribute);
    auto validator = read_attribute(descriptor_, validator_attribute);
    // A prefix of another URL stays for its own download unless this one
    // starts writing.
    resumable_ = recorded_url && validator && is_header_safe(*validator);
    if (!resumable_ || recorded_url != url)
        return std::nullopt;
    return ResumePoint{static_cast<std::uint64_t>(status.st_size), *validator};
}

bool PartialFile::start_over() {
    resumable_ = false;
    remove_attributes(descriptor_);
    return ftruncate(descriptor_, 0) == 0 && lseek(descriptor_, 0, SEEK_SET) == 0;
}

bool PartialFile::continue_at(std::uint64_t offset) {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != offset)
        return false;
    return lseek(descriptor_, 0, SEEK_END) == static_cast<off_t>(offset);
}

bool PartialFile::remember(const std::string& url, const std::optional<std::string>& validator) {
    resumable_ = validator && is_header_safe(*validator) && write_attribute(descriptor_, url_attribute, url) &&
                 write_attribute(descriptor_, validator_attribute, *validator);
    if (!resumable_)
        remove_attributes(descriptor_);
    return resumable_;
}

bool PartialFile::write_all(const char* data, std::size_t size) {
    if (!os::write_all(descriptor_, data, size))
        return false;
    unflushed_ += size;
    // Starts writing back what has arrived while more arrives, so that the
    // flush before the rename finds little left to do.
    if (writeback_here_ && unflushed_ >= writeback_step) {
        sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
    }
    return true;
}

PartialFile::Replaced PartialFile::replace(const std::string& target) {
    resumable_ = false; // whatever happens now, the file is not kept
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        fchmod(descriptor_, existing.st_mode & 07777);
    remove_attributes(descriptor_);
    if (fsync(descriptor_) != 0) {
        remove();
        close();
        return Replaced::write_failed;
    }
    // The data is on the disk before the name points at it; whether the
    // rename itself outlives a crash does not matter: either name then holds
    // a whole file. The lock is still held, so no other download is between
    // the check and the rename.
    if (!names_open_file() || ::rename(path_.c_str(), target.c_str()) != 0) {
        remove();
        close();
        return Replaced::rename_failed;
    }
    close();
    return Replaced::done;
}

bool PartialFile::names_open_file() const {
    struct stat named {};
    struct stat open {};
    return lstat(path_.c_str(), &named) == 0 && fstat(descriptor_, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

void PartialFile::remove() {
    if (names_open_file())
        ::unlink(path_.c_str());
}

void PartialFile::close() {
    if (descriptor_ < 0)
        return;
    ::close(descriptor_);
    descriptor_ = -1;
}

} // namespace ardovane::downloader
