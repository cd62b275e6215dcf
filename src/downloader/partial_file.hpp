#pragma once
// The file a download writes before it replaces its target: in the target's
// directory, named "." + the target's name + ".ardovane-part", so that it is
// hidden, never clashes with the page's files, and can be renamed over the
// target in one step once the whole body is in.
//
// A download holds an exclusive lock (flock) on it from before its request
// until it answers: a second download of the same target, from this loader or
// another, waits for the lock and then finds the first one's result (a
// partial file to resume or start over, or none because it has replaced the
// target). Only the holder of the lock removes or renames the file, and only
// while its path still names the file it has open.
//
// A failed download keeps it, together with two user extended attributes
// that say what it holds: "user.ardovane.url" (the URL without its user
// information) and "user.ardovane.validator" (the server's strong ETag, else
// its Last-Modified date). The next download of the same URL to the same
// target asks only for the rest. Where the file system has no user
// attributes, or the server gave no usable validator, nothing can be resumed
// and a failed download removes the file instead.

#include <cstdint>
#include <optional>
#include <string>

namespace ardovane::downloader {

// The file whose content a download of `path` replaces: `path` itself, or,
// for a symbolic link that leads to a file, that file (the link stays).
std::string replaced_file(const std::string& path);

// "<directory>/.<name>.ardovane-part" beside `target`; nothing for a path
// without a file name.
std::optional<std::string> partial_path(const std::string& target);

// A prefix of the resource that a previous download left.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::string validator; // for If-Range, and to compare with a 206's
};

class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Opens (creating with 0666 before the umask) `path` for reading and writing without
    // changing its content, and waits for the exclusive lock on it. False
    // when it cannot be opened or locked.
    bool open_locked(const std::string& path);
    bool is_open() const { return descriptor_ >= 0; }
    // Open for reading and writing; reads go by position (pread), never
    // through the offset that writes use.
    int descriptor() const { return descriptor_; }

    // What the locked file offers for `url` (without user information):
    // nothing unless it is a non-empty regular file whose attributes name
    // exactly `url` and a validator. A file that offers nothing to any URL
    // is removed when the download fails.
    std::optional<ResumePoint> resume_point(const std::string& url);

    // Empties the file for a body that starts from its first byte.
    bool start_over();
    // Goes to the end of the file, which must hold exactly `offset` bytes.
    bool continue_at(std::uint64_t offset);

    // Records what the file holds, or, without a validator, removes the
    // record. False when the file system keeps no record.
    bool remember(const std::string& url, const std::optional<std::string>& validator);

    // Writes every byte, repeating partial and interrupted writes, and
    // starts the write-back of every few MiB unless `start_writeback_elsewhere`
    // was called.
    bool write_all(const char* data, std::size_t size);
    // Another thread starts the write-back (the one reading the file back):
    // the writer never waits for the disk's queue.
    void start_writeback_elsewhere() { writeback_here_ = false; }

    // Puts the whole file in place of `target`: takes the permission bits of
    // an existing target, flushes it to the disk, drops the record and
    // renames it, all under the lock. On failure the target is unchanged and
    // the file is gone.
    enum class Replaced { done, write_failed, rename_failed };
    Replaced replace(const std::string& target);

    const std::string& path() const { return path_; }
    // The whole file was refused: it is removed when the download ends, not
    // kept for a resume.
    void discard() { resumable_ = false; }

    // A file that was not put in place (the download failed) is kept only
    // when it can be resumed; then the lock goes.
    ~PartialFile();

private:
    bool names_open_file() const;
    void remove();
    void close();

    std::string path_;
    int descriptor_ = -1;
    bool resumable_ = false;
    std::uint64_t unflushed_ = 0; // written since writeback was last started
    bool writeback_here_ = true;
};

} // namespace ardovane::downloader
