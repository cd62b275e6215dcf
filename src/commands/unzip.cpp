// ZIP extraction: every entry of the archive, in central-directory order, is
// written below the output directory. Names are reduced to their ordinary
// components, so no entry can name a place outside that directory. Nothing
// from the archive but names and data is applied (no modes, owners, times).

#include "commands/local.hpp"
#include "commands/zip_name.hpp"
#include "os/descriptor.hpp"
#include "os/make_directories.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace ardovane::commands {

namespace {

constexpr std::size_t copy_buffer_size = 8192;
constexpr std::size_t archive_buffer_size = 256 * 1024;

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
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto extracted = extract_entry(archive->get(), static_cast<zip_uint64_t>(index), base);
        if (!extracted)
            return extracted;
    }
    return {};
}

} // namespace ardovane::commands
