// ZIP extraction: every entry of the archive, in central-directory order, is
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

#include "commands/local.hpp"
#include "commands/zip_name.hpp"
#include "os/descriptor.hpp"
#include "os/make_directories.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace ardovane::commands {

namespace {

constexpr std::size_t copy_buffer_size = 8192;
constexpr std::size_t archive_buffer_size = 256 * 1024;
constexpr std::string_view work_prefix = ".ardovane-unzip-";

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The open archive and the buffer of its stream, freed after the archive.
struct Archive {
    std::unique_ptr<char[]> stream_buffer;
    std::unique_ptr<zip_t, ArchiveCloser> reader;
    zip_t* get() const { return reader.get(); }
};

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

std::expected<Archive, std::string> open_archive(const std::string& path) {
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::unexpected(os_error_text(errno));
    auto archive_failure = [&](const std::string& reason) {
        return std::unexpected("cannot read archive '" + path + "': " + reason);
    };
    FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        int error = errno;
        ::close(descriptor);
        return archive_failure(os_error_text(error));
    }
    // The reader seeks before every read of compressed data; a large stream
    // buffer lets those seeks land inside it instead of going to the kernel.
    auto stream_buffer = std::make_unique<char[]>(archive_buffer_size);
    std::setvbuf(file, stream_buffer.get(), _IOFBF, archive_buffer_size);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(file);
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
    return Archive{std::move(stream_buffer), {archive, ArchiveCloser{}}};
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

std::expected<void, std::string> write_file_entry(zip_file_t* stream, const Entry& entry, const std::string& target) {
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
        auto written = os::write_all(file.get(), buffer.data(), static_cast<std::size_t>(count));
        if (!written)
            return std::unexpected(entry_failure(entry.name, os_error_text(written.error())));
    }
    if (auto closed = file.close(); !closed)
        return std::unexpected(entry_failure(entry.name, os_error_text(closed.error())));
    return {};
}

std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index, const std::string& output) {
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
    return write_file_entry(stream->get(), *entry, target);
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

std::expected<void, std::string> unzip(const std::string& path, const std::string& output) {
    auto archive_path = canonical_path(path);
    if (!archive_path)
        return std::unexpected(archive_path.error());
    auto archive = open_archive(*archive_path);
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
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto extracted = extract_entry(archive->get(), static_cast<zip_uint64_t>(index), work->path());
        if (!extracted)
            return extracted;
    }
    return install_entries(*work, output_descriptor.get());
}

} // namespace ardovane::commands
