#pragma once
// The file a download writes before it replaces its target: in the target's
// directory, named "." + the target's name + ".ardovane-part", so that it is
// hidden, never clashes with the page's files, and can be renamed over the
// target in one step once the whole body is in.
//
// A failed download keeps it, together with two user extended attributes
// that say what it holds: "user.ardovane.url" (the URL as the page passed it)
// and "user.ardovane.validator" (the server's strong ETag, else its
// Last-Modified date). The next download of the same URL to the same target
// asks only for the rest. Where the file system has no user attributes, or
// the server gave no usable validator, nothing can be resumed and a failed
// download removes the file instead.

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
    std::string validator; // for If-Range
};

// What the partial file at `partial` offers for `url`: nothing unless it is
// a non-empty regular file whose attributes name exactly `url` and a
// validator.
std::optional<ResumePoint> resume_point(const std::string& partial, const std::string& url);

class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Opens (creating with 0666 before the umask) `path` for writing without
    // changing its content.
    bool open(const std::string& path);
    // Empties the file for a body that starts from its first byte.
    bool start_over();
    // Goes to the end of the file, which must hold exactly `offset` bytes.
    bool continue_at(std::uint64_t offset);

    // Records what the file holds, or, without a validator, removes the
    // record. False when the file system keeps no record.
    bool remember(const std::string& url, const std::optional<std::string>& validator);

    // Writes every byte, repeating partial and interrupted writes.
    bool write_all(const char* data, std::size_t size);

    // Puts the whole file in place of `target`: takes the permission bits of
    // an existing target, flushes it to the disk, drops the record and
    // renames it. On failure the target is unchanged and the file is gone.
    enum class Replaced { done, write_failed, rename_failed };
    Replaced replace(const std::string& target);

    // A file that was not put in place (the download failed) is closed, and
    // kept only when it can be resumed.
    ~PartialFile();

private:
    void close();

    std::string path_;
    int descriptor_ = -1;
    bool resumable_ = false;
    std::uint64_t unflushed_ = 0; // written since writeback was last started
};

} // namespace ardovane::downloader
