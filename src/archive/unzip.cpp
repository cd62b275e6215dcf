// ZIP extraction: every entry of the archive, in central-directory order
// (large independent files meanwhile on extra threads, see Extraction), is
// written below a private work directory inside the output directory. Names
// are reduced to their ordinary components, so no entry can name a place
// outside it, and nothing in it is a link. Nothing from the archive but names
// and data is applied (no modes, owners, times).
//
// Once every entry is in and flushed to the disk, each top-level entry moves
// into the output directory in one rename: an existing entry of that name is
// exchanged with it (whatever it is: a directory, a file, a link) and goes
// with the work directory. So every top-level entry is there whole or not at
// all, whenever the extraction is cut (a closed window, a full disk, a power
// loss); a failed extraction moves nothing. The work directory of a killed
// extraction is removed by the next one; one still in use is locked (flock)
// and left alone.

#include "archive/unzip.hpp"
#include "archive/zip_name.hpp"
#include "os/descriptor.hpp"
#include "os/make_directories.hpp"
#include "text/os_error.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace ardovane::commands {

namespace {

constexpr std::size_t copy_buffer_size = 8192;
constexpr std::size_t archive_buffer_size = 256 * 1024;
// Entries smaller than this are not worth a worker's while.
constexpr zip_uint64_t worker_entry_size = 1024 * 1024;
constexpr std::string_view work_prefix = ".ardovane-unzip-";

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryStreamCloser {
    void operator()(zip_file_t* stream) const { zip_fclose(stream); }
};
using EntryStream = std::unique_ptr<zip_file_t, EntryStreamCloser>;

struct Entry {
    std::string name;     // decoded, as the texts show it
    std::string relative; // below the output directory, may be empty
    bool is_directory;
};

// The ZIP reader's own messages never reach the page; these words do.
std::string reader_reason(const zip_error_t* error) {
    int system_error = zip_error_code_system(error);
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN: return system_error != 0 ? os_error_text(system_error) : "read failure";
    case ZIP_ER_CRC: return "CRC-32 mismatch";
    case ZIP_ER_EOF: return "unexpected end of archive";
    case ZIP_ER_NOZIP: return "not a ZIP archive";
    case ZIP_ER_INCONS: return "damaged archive structure";
    case ZIP_ER_MULTIDISK: return "multi-disk archives are not supported";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "damaged compressed data";
    case ZIP_ER_COMPNOTSUPP: return "unsupported compression method";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "encrypted entries are not supported";
    case ZIP_ER_MEMORY: return "out of memory";
    default: return "ZIP reader error " + std::to_string(zip_error_code_zip(error));
    }
}

std::string entry_failure(const std::string& name, const std::string& reason) {
    return "cannot extract entry '" + name + "': " + reason;
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(os_error_text(errno));
    return std::string(resolved.get());
}

// The reader's view of the archive file: positioned reads (pread) through a
// buffer of its own. The reader seeks before each read of compressed data;
// those seeks only move an offset here, and reads that land in the buffer
// cost no call to the kernel and no copy through a stdio stream.
class ArchiveSource {
public:
    ArchiveSource(int descriptor, zip_uint64_t size)
        : descriptor_(descriptor), size_(size), buffer_(std::make_unique<char[]>(archive_buffer_size)) {
        zip_error_init(&error_);
    }
    ~ArchiveSource() { zip_error_fini(&error_); }

    static zip_int64_t call(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<ArchiveSource*>(self)->handle(data, length, command);
    }

private:
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN: offset_ = 0; return 0;
        case ZIP_SOURCE_READ: return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* record = static_cast<zip_stat_t*>(data);
            zip_stat_init(record);
            record->size = size_;
            record->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SEEK: {
            zip_int64_t target = zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
            if (target < 0)
                return -1;
            offset_ = static_cast<zip_uint64_t>(target);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(offset_);
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE: delete this; return 0;
        case ZIP_SOURCE_ACCEPT_EMPTY: return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    zip_int64_t read(char* data, zip_uint64_t length) {
        length = std::min(length, size_ - std::min(offset_, size_));
        zip_uint64_t done = 0;
        while (done < length) {
            zip_uint64_t position = offset_ + done;
            if (position >= buffered_from_ && position < buffered_from_ + buffered_) {
                zip_uint64_t count = std::min(length - done, buffered_from_ + buffered_ - position);
                std::memcpy(data + done, buffer_.get() + (position - buffered_from_), count);
                done += count;
                continue;
            }
            ssize_t count = pread(descriptor_, buffer_.get(), archive_buffer_size, static_cast<off_t>(position));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                return -1;
            }
            if (count == 0)
                break; // the file became shorter than it was
            buffered_from_ = position;
            buffered_ = static_cast<zip_uint64_t>(count);
        }
        offset_ += done;
        return static_cast<zip_int64_t>(done);
    }

    int descriptor_;
    zip_uint64_t size_;
    zip_uint64_t offset_ = 0;
    std::unique_ptr<char[]> buffer_;
    zip_uint64_t buffered_from_ = 0;
    zip_uint64_t buffered_ = 0;
    zip_error_t error_;
};

// Opens the archive behind `descriptor` (which must outlive the reader).
std::expected<Archive, std::string> open_archive(int descriptor, const std::string& path) {
    auto archive_failure = [&](const std::string& reason) {
        return std::unexpected("cannot read archive '" + path + "': " + reason);
    };
    struct stat metadata {};
    if (fstat(descriptor, &metadata) != 0)
        return archive_failure(os_error_text(errno));
    zip_error_t error;
    zip_error_init(&error);
    auto* view = new ArchiveSource(descriptor, static_cast<zip_uint64_t>(metadata.st_size));
    zip_source_t* source = zip_source_function_create(&ArchiveSource::call, view, &error);
    if (source == nullptr) {
        delete view;
        auto reason = reader_reason(&error);
        zip_error_fini(&error);
        return archive_failure(reason);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        auto reason = reader_reason(&error);
        zip_error_fini(&error);
        return archive_failure(reason);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

std::string not_a_directory_text(const std::string& path) {
    return "path \"" + quoted_path(path) + "\" is not a directory";
}

// Creates the output when nothing exists there and gives its canonical form.
std::expected<std::string, std::string> prepare_output(const std::string& output) {
    struct stat metadata {};
    if (stat(output.c_str(), &metadata) != 0 && errno == ENOENT) {
        if (auto made = os::make_directories(output); !made)
            return std::unexpected(os_error_text(made.error()));
    }
    auto canonical = canonical_path(output);
    if (!canonical)
        return canonical;
    if (stat(canonical->c_str(), &metadata) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(metadata.st_mode))
        return std::unexpected(not_a_directory_text(*canonical));
    return canonical;
}

// The name as stored and as the reader decodes it under the strict rule
// agree exactly when the entry carries the UTF-8 flag (or is plain ASCII,
// where both decodings give the same text); the decoding itself is ours.
std::expected<Entry, std::string> read_entry(zip_t* archive, zip_uint64_t index) {
    const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const char* strict = stored ? zip_get_name(archive, index, ZIP_FL_ENC_STRICT) : nullptr;
    if (stored == nullptr || strict == nullptr)
        return std::unexpected(entry_failure("#" + std::to_string(index), reader_reason(zip_get_error(archive))));
    std::string_view stored_name(stored);
    bool utf8_flag = stored_name == std::string_view(strict);
    auto name = decode_entry_name(stored_name, utf8_flag);
    bool is_directory = !name.empty() && name.back() == '/';
    auto relative = entry_relative_path(name);
    return Entry{std::move(name), std::move(relative), is_directory};
}

bool is_supported_method(zip_int32_t method) {
    bool known = method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2;
    return known && zip_compression_method_supported(method, 0) != 0;
}

std::expected<EntryStream, std::string> open_entry(zip_t* archive, zip_uint64_t index, const Entry& entry) {
    zip_stat_t stat_record;
    zip_stat_init(&stat_record);
    if (zip_stat_index(archive, index, 0, &stat_record) != 0)
        return std::unexpected(entry_failure(entry.name, reader_reason(zip_get_error(archive))));
    if ((stat_record.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat_record.encryption_method != ZIP_EM_NONE)
        return std::unexpected(entry_failure(entry.name, "encrypted entries are not supported"));
    if ((stat_record.valid & ZIP_STAT_COMP_METHOD) && !is_supported_method(stat_record.comp_method))
        return std::unexpected(
            entry_failure(entry.name, "unsupported compression method " + std::to_string(stat_record.comp_method)));
    zip_file_t* stream = zip_fopen_index(archive, index, 0);
    if (stream == nullptr)
        return std::unexpected(entry_failure(entry.name, reader_reason(zip_get_error(archive))));
    return EntryStream(stream);
}

// Creates (or truncates) the target, with its parents when they are
// missing, and gives the open descriptor or errno.
std::expected<int, int> create_target_file(const std::string& target) {
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int descriptor = open(target.c_str(), flags, 0666);
    if (descriptor >= 0)
        return descriptor;
    if (errno != ENOENT)
        return std::unexpected(errno);
    if (auto parent = os::make_directories(target.substr(0, target.find_last_of('/'))); !parent)
        return std::unexpected(parent.error());
    descriptor = open(target.c_str(), flags, 0666);
    if (descriptor < 0)
        return std::unexpected(errno);
    return descriptor;
}

std::expected<void, std::string> write_file_entry(zip_file_t* stream, const Entry& entry, const std::string& target,
                                                  const std::function<bool()>& abandoned) {
    auto created = create_target_file(target);
    if (!created)
        return std::unexpected(entry_failure(entry.name, os_error_text(created.error())));
    os::FileDescriptor file(*created);
    std::array<char, copy_buffer_size> buffer;
    for (;;) {
        zip_int64_t count = zip_fread(stream, buffer.data(), buffer.size());
        if (count < 0)
            return std::unexpected(entry_failure(entry.name, reader_reason(zip_file_get_error(stream))));
        if (count == 0)
            break;
        if (abandoned && abandoned())
            return std::unexpected(entry_failure(entry.name, "abandoned"));
        auto written = os::write_all(file.get(), buffer.data(), static_cast<std::size_t>(count));
        if (!written)
            return std::unexpected(entry_failure(entry.name, os_error_text(written.error())));
    }
    if (auto closed = file.close(); !closed)
        return std::unexpected(entry_failure(entry.name, os_error_text(closed.error())));
    return {};
}

std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index, const std::string& output,
                                               const std::function<bool()>& abandoned = {}) {
    auto entry = read_entry(archive, index);
    if (!entry)
        return std::unexpected(entry.error());
    auto stream = open_entry(archive, index, *entry);
    if (!stream)
        return std::unexpected(stream.error());
    // An empty relative path names the output directory itself: fine for a
    // directory entry, never a place to write a file.
    if (entry->relative.empty()) {
        if (entry->is_directory)
            return {};
        return std::unexpected(entry_failure(entry->name, "the name leaves no path inside the output directory"));
    }
    auto target = output + "/" + entry->relative;
    if (entry->is_directory) {
        if (auto made = os::make_directories(target); !made)
            return std::unexpected(entry_failure(entry->name, os_error_text(made.error())));
        return {};
    }
    return write_file_entry(stream->get(), *entry, target, abandoned);
}

// Large file entries may be written by extra workers, each with a reader of
// its own, while the caller's thread goes through the archive in order: the
// work is decompression and writing, so a runtime whose largest file is half
// of it extracts in about half the time on two processors. An entry may go to
// a worker only when no other entry touches its path (the same name, a name
// below it, a file where one of its directories goes): the order between
// entries then changes nothing on disk. The answer is the one a single pass
// in order gives: the failure of the first failing entry, in archive order.
class Extraction {
public:
    Extraction(zip_t* archive, std::string work) : archive_(archive), work_(std::move(work)) {
        count_ = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));
        taken_ = std::make_unique<std::atomic<bool>[]>(count_);
        for (zip_uint64_t index = 0; index < count_; ++index)
            taken_[index].store(false, std::memory_order_relaxed);
    }

    // Chooses the entries workers may take, largest first.
    void plan() {
        struct Candidate {
            zip_uint64_t index;
            zip_uint64_t size;
            std::string relative;
        };
        std::vector<std::string> paths;      // every entry's relative path
        std::vector<std::string> file_paths; // those of file entries
        std::vector<Candidate> candidates;
        for (zip_uint64_t index = 0; index < count_; ++index) {
            auto entry = read_entry(archive_, index);
            if (!entry)
                continue; // never written: it fails wherever it comes
            paths.push_back(entry->relative);
            if (entry->is_directory || entry->relative.empty())
                continue;
            file_paths.push_back(entry->relative);
            zip_stat_t record;
            zip_stat_init(&record);
            if (zip_stat_index(archive_, index, 0, &record) == 0 && (record.valid & ZIP_STAT_SIZE) &&
                record.size >= worker_entry_size)
                candidates.push_back({index, record.size, entry->relative});
        }
        std::sort(paths.begin(), paths.end());
        std::sort(file_paths.begin(), file_paths.end());
        auto touched_by_others = [&](const std::string& relative) {
            auto same = std::equal_range(paths.begin(), paths.end(), relative);
            if (same.second - same.first != 1)
                return true;
            auto below = std::lower_bound(paths.begin(), paths.end(), relative + "/");
            if (below != paths.end() && below->starts_with(relative + "/"))
                return true;
            for (auto cut = relative.find('/'); cut != std::string::npos; cut = relative.find('/', cut + 1)) {
                if (std::binary_search(file_paths.begin(), file_paths.end(), relative.substr(0, cut)))
                    return true;
            }
            return false;
        };
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
        for (const auto& candidate : candidates) {
            if (!touched_by_others(candidate.relative))
                for_workers_.push_back(candidate.index);
        }
    }

    bool has_work_for_workers() const { return !for_workers_.empty(); }

    // The caller's part: every entry in order that no worker took.
    void run_in_order() {
        for (zip_uint64_t index = 0; index < count_ && !abandoned(index); ++index) {
            if (!take(index))
                continue;
            if (auto extracted = extract_entry(archive_, index, work_); !extracted)
                fail(index, extracted.error());
        }
    }

    // A worker's part, with a reader of its own.
    void run_worker(zip_t* reader) {
        for (;;) {
            std::size_t next = next_for_workers_.fetch_add(1);
            if (next >= for_workers_.size())
                return;
            zip_uint64_t index = for_workers_[next];
            if (abandoned(index) || !take(index))
                continue;
            auto extracted = extract_entry(reader, index, work_, [this, index] { return abandoned(index); });
            if (!extracted && !abandoned(index))
                fail(index, extracted.error());
        }
    }

    std::expected<void, std::string> answer() const {
        if (first_failure_.load() == no_failure)
            return {};
        return std::unexpected(failure_text_);
    }

private:
    static constexpr zip_uint64_t no_failure = std::numeric_limits<zip_uint64_t>::max();

    bool take(zip_uint64_t index) { return !taken_[index].exchange(true); }

    // Entries after a failed one are not needed: the extraction fails.
    bool abandoned(zip_uint64_t index) const { return index > first_failure_.load(); }

    void fail(zip_uint64_t index, const std::string& text) {
        std::lock_guard lock(mutex_);
        if (index < first_failure_.load()) {
            failure_text_ = text;
            first_failure_.store(index);
        }
    }

    zip_t* archive_;
    std::string work_;
    zip_uint64_t count_ = 0;
    std::unique_ptr<std::atomic<bool>[]> taken_;
    std::vector<zip_uint64_t> for_workers_;
    std::atomic<std::size_t> next_for_workers_{0};
    std::atomic<zip_uint64_t> first_failure_{no_failure};
    std::mutex mutex_;
    std::string failure_text_;
};

// Extra workers the machine has processors for, at most three.
unsigned default_extra_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(processors - 1, 0, 3));
}

// The private directory an extraction writes below, locked while it lives;
// removed with what is in it when the extraction answers, whatever the
// answer (a killed extraction's is removed by the next one).
class WorkDirectory {
public:
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    WorkDirectory(WorkDirectory&& other) noexcept
        : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}
    ~WorkDirectory() {
        if (descriptor_ < 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        ::close(descriptor_);
    }

    static std::expected<WorkDirectory, std::string> make(const std::string& output) {
        std::string path = output + "/" + std::string(work_prefix) + "XXXXXX";
        if (mkdtemp(path.data()) == nullptr)
            return std::unexpected(work_failure(errno));
        int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            int error = errno;
            rmdir(path.c_str());
            return std::unexpected(work_failure(error));
        }
        WorkDirectory work(path, descriptor);
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0)
            return std::unexpected(work_failure(errno)); // removed as `work` goes
        return work;
    }

    const std::string& path() const { return path_; }
    int descriptor() const { return descriptor_; }

private:
    WorkDirectory(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

    static std::string work_failure(int error) {
        return "cannot make the work directory in the output directory: " + os_error_text(error);
    }

    std::string path_;
    int descriptor_ = -1;
};

// Removes the work directories that killed extractions left in `output`:
// those that nobody holds locked.
void sweep_leftovers(const std::string& output, int output_descriptor) {
    int listing = openat(output_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    std::unique_ptr<DIR, decltype(&closedir)> directory(fdopendir(listing), closedir);
    if (!directory) {
        ::close(listing);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* item = readdir(directory.get())) {
        if (std::string_view(item->d_name).starts_with(work_prefix))
            leftovers.emplace_back(item->d_name);
    }
    for (const auto& name : leftovers) {
        os::FileDescriptor leftover(
            openat(output_descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (leftover.get() < 0 || flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(output + "/" + name, ignored);
    }
}

// The names directly below `directory`.
std::expected<std::vector<std::string>, int> names_in(int directory_descriptor) {
    int listing = openat(directory_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::unexpected(errno);
    std::unique_ptr<DIR, decltype(&closedir)> directory(fdopendir(listing), closedir);
    if (!directory) {
        int error = errno;
        ::close(listing);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* item = readdir(directory.get())) {
        std::string_view name(item->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        return std::unexpected(errno);
    return names;
}

// Puts the top-level entry `name` of the work directory in place in the
// output directory in one step. What was there before ends up in the work
// directory under that name.
std::expected<void, int> move_into_place(int work, int output, const std::string& name) {
    if (renameat2(work, name.c_str(), output, name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno == EEXIST && renameat2(work, name.c_str(), output, name.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(errno);
    // A file system without exchange: the old entry steps aside first, so
    // for a moment neither is there.
    std::string aside = name + ".replaced";
    if (renameat(output, name.c_str(), work, aside.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno);
    if (renameat(work, name.c_str(), output, name.c_str()) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, std::string> install_entries(const WorkDirectory& work, int output) {
    auto installed = [](int error) { return "cannot put the extracted entries in place: " + os_error_text(error); };
    // Files and directories reach the disk before any name points at them.
    if (syncfs(work.descriptor()) != 0)
        return std::unexpected("cannot flush the extracted entries: " + os_error_text(errno));
    auto names = names_in(work.descriptor());
    if (!names)
        return std::unexpected(installed(names.error()));
    for (const auto& name : *names) {
        if (auto moved = move_into_place(work.descriptor(), output, name); !moved)
            return std::unexpected(installed(moved.error()));
    }
    if (fsync(output) != 0)
        return std::unexpected(installed(errno));
    return {};
}

} // namespace

std::expected<void, std::string> unzip(const std::string& path, const std::string& output, unsigned extra_workers) {
    auto archive_path = canonical_path(path);
    if (!archive_path)
        return std::unexpected(archive_path.error());
    os::FileDescriptor archive_file(open(archive_path->c_str(), O_RDONLY | O_CLOEXEC));
    if (archive_file.get() < 0)
        return std::unexpected(os_error_text(errno));
    auto archive = open_archive(archive_file.get(), *archive_path);
    if (!archive)
        return std::unexpected(archive.error());
    auto canonical_output = prepare_output(output);
    if (!canonical_output)
        return std::unexpected(canonical_output.error());
    // The root directory is "/", whose targets must not start with "//".
    auto base = *canonical_output == "/" ? std::string() : *canonical_output;
    os::FileDescriptor output_descriptor(open(canonical_output->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (output_descriptor.get() < 0)
        return std::unexpected(os_error_text(errno));
    sweep_leftovers(base, output_descriptor.get());
    auto work = WorkDirectory::make(base);
    if (!work)
        return std::unexpected(work.error());
    Extraction extraction(archive->get(), work->path());
    std::vector<Archive> readers;
    std::vector<std::thread> workers;
    if (extra_workers > 0)
        extraction.plan();
    // A worker that cannot get a reader or a thread is simply not there.
    for (unsigned worker = 0; worker < extra_workers && extraction.has_work_for_workers(); ++worker) {
        auto reader = open_archive(archive_file.get(), *archive_path);
        if (!reader)
            break;
        try {
            workers.emplace_back([&extraction, reader = reader->get()] { extraction.run_worker(reader); });
        } catch (const std::system_error&) {
            break;
        }
        readers.push_back(std::move(*reader));
    }
    extraction.run_in_order();
    for (auto& worker : workers)
        worker.join();
    if (auto extracted = extraction.answer(); !extracted)
        return extracted;
    return install_entries(*work, output_descriptor.get());
}

std::expected<void, std::string> unzip(const std::string& path, const std::string& output) {
    return unzip(path, output, default_extra_workers());
}

} // namespace ardovane::commands
