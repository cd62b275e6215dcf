/*
 * Puts a new AppImage in the program file's place by way of a work directory and a rename.
 * install_appimage supplies a writer that unpacks the package; install_program takes the lock,
 * checks that the program file is still the one it started from, and tries the candidate
 * directories in turn. Within one the order is backup, write, checks, trial, prepare, rename, so a
 * failure before the rename leaves the program file as it was. Some refusals are later recognised
 * by their wording, which is why the texts are shared constants.
 */
#include "install/linux_install.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "install/work_directory.hpp"
#include "os/descriptor.hpp"
#include "os/home_directory.hpp"
#include "os/relaunch_watch.hpp"
#include "release/program_version.hpp"
#include "text/os_error.hpp"
#include "text/utf8.hpp"

namespace ardovane::updater {
namespace {

constexpr std::string_view appimage_extension = ".AppImage";
constexpr std::string_view new_file_name = "new_app.AppImage";
constexpr std::string_view new_program_text = "the AppImage in the update package ";
constexpr std::string_view nothing_changed = "; nothing was changed";
constexpr std::string_view changed_meanwhile = " was changed by another install meanwhile";

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive may have no text for an error, and a std::string must not be built from a null
// pointer.
std::string archive_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "the archive could not be read";
}

// Writes the entry's content to a new file at `target`, sets the entry's
// mode through the open file and flushes it to disk.
std::expected<void, std::string> write_entry(archive* reader, archive_entry* entry,
                                             const std::filesystem::path& target) {
    // O_EXCL makes the open fail if something already has that name, a symbolic link included. The
    // file stays private to its owner and not executable until its content is complete.
    os::FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return std::unexpected(os_error_text(errno));
    std::array<char, 65536> buffer;
    for (;;) {
        la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
        if (read < 0)
            return std::unexpected(archive_error(reader));
        if (read == 0)
            break;
        if (auto written = os::write_all(file.get(), buffer.data(), static_cast<std::size_t>(read)); !written)
            return std::unexpected(os_error_text(written.error()));
    }
    // Set after the content and before fsync, so that the flush covers the mode too. Unlike the
    // mode given to open, fchmod is not cut by the umask.
    if (fchmod(file.get(), archive_entry_perm(entry)) != 0)
        return std::unexpected(os_error_text(errno));
    if (fsync(file.get()) != 0)
        return std::unexpected(os_error_text(errno));
    // Some file systems report a failed write only at close, so its result counts as well.
    if (auto closed = file.close(); !closed)
        return std::unexpected(os_error_text(closed.error()));
    return {};
}

// Finds the AppImage entry of the gzip + tar package and writes it to
// `target`.
std::expected<void, std::string> unpack_appimage(std::span<const std::uint8_t> package,
                                                 const std::filesystem::path& target) {
    // The deleter frees the reader on the early error returns too.
    Archive reader(archive_read_new(), archive_read_free);
    if (!reader)
        return std::unexpected("the archive reader could not be created");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected(archive_error(reader.get()));
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return std::unexpected("the update package holds no file with the extension AppImage");
        // libarchive's codes fall as they get worse (WARN is -20, FAILED -25, FATAL -30), so an
        // entry read with a mere warning is still used.
        if (status < ARCHIVE_WARN)
            return std::unexpected(archive_error(reader.get()));
        // The filter is settled once the first header has been read, so it is checked here, once.
        // libarchive also accepts input without compression, so a plain tar would otherwise pass.
        if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return std::unexpected("the update package is not a gzip stream");
        const char* name = archive_entry_pathname(entry);
        if (!name || !is_appimage_entry_name(name))
            continue; // skipped unread
        // The first matching name decides. A directory such as "App.AppImage/" matches because
        // trailing slashes are ignored, and it ends the unpacking with its own message even if a
        // later entry would fit.
        if (archive_entry_filetype(entry) == AE_IFDIR)
            return std::unexpected("the entry '" + std::string(name) + "' is a directory, not an AppImage file");
        if (archive_entry_filetype(entry) != AE_IFREG)
            return std::unexpected("the entry '" + std::string(name) + "' is not a regular file");
        return write_entry(reader.get(), entry, target);
    }
}

// refusal("is empty") gives "the AppImage in the update package is empty; nothing was changed".
std::string refusal(std::string_view reason) {
    return std::string(new_program_text) + std::string(reason) + std::string(nothing_changed);
}

std::string mode_text(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100644 is shown as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A program that the next start could not run is never put in place.
std::expected<void, std::string> check_runnable(const std::filesystem::path& written) {
    os::FileDescriptor file(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // When the open fails, fstat is not called, so errno still belongs to the call that failed.
    if (file.get() < 0 || fstat(file.get(), &status) != 0)
        return std::unexpected(refusal("cannot be read back: " + os_error_text(errno)));
    if (status.st_size == 0)
        return std::unexpected(refusal("is empty"));
    std::array<char, SELFMAG> magic{};
    // A file shorter than the four magic bytes gives a short read and is refused as well.
    if (pread(file.get(), magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size()) ||
        std::memcmp(magic.data(), ELFMAG, SELFMAG) != 0)
        return std::unexpected(refusal("is no ELF program"));
    if ((status.st_mode & S_IXUSR) == 0)
        return std::unexpected(refusal("is not executable by its owner (mode " + mode_text(status.st_mode) + ")"));
    return {};
}

// The version the new program carries must be the one offered, and newer
// than the running one unless a withdrawal offers it; a program that carries
// none is taken as it is.
std::expected<void, std::string> check_version(const std::filesystem::path& written, const ExpectedVersions& versions) {
    auto carried = read_program_version(written);
    if (!carried)
        return {};
    std::string shown = utf8_lossy(*carried);
    auto parsed = parse_version(*carried);
    // A version that is carried but cannot be parsed is refused, unlike a missing one. With 2.1.0
    // offered to a running 2.0.0, a program carrying 2.2.0 is refused too, although it is newer.
    if (!parsed || compare_versions(*parsed, versions.offered) != 0)
        return std::unexpected(
            refusal("carries version " + shown + ", but the release document offers " + versions.offered.text()));
    // The carried version equals the offered one by now, so this also refuses an offer of the
    // running version itself. A withdrawal may go from 2.0.0 back to 1.9.0 because it skips this
    // test.
    if (!versions.withdrawal && compare_versions(*parsed, versions.running) <= 0)
        return std::unexpected(refusal("carries version " + shown + ", which is not newer than the running version " +
                                       versions.running.text()));
    return {};
}

// The previous program where the file system takes no hard link: a copy,
// flushed, with the same mode.
bool copy_program(const std::filesystem::path& program_file, const std::filesystem::path& copy) {
    std::error_code failed;
    // Without options copy_file fails on an existing target; the error code form reports that
    // instead of throwing.
    if (!std::filesystem::copy_file(program_file, copy, failed))
        return false;
    os::FileDescriptor file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    // A copy that could not be flushed counts as not made, and install_program then goes on
    // without keeping the previous program.
    return file.get() >= 0 && fsync(file.get()) == 0;
}

// A rename changes the directory, so the directory must be flushed for the swap to outlast a power
// cut. A bare file name has an empty parent path, which stands for the current directory. Errors
// are ignored, since the swap has already been made.
void sync_directory(const std::filesystem::path& directory) {
    int descriptor = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    fsync(descriptor);
    ::close(descriptor);
}

// The install's lock, waited for; -1 (no lock) without a cache directory or
// where the file cannot be opened. A missing cache directory is not made
// here: where it is missing, the install works through the program's own
// directory, and so does a second install.
int take_install_lock() {
    auto cache = os::cache_directory();
    if (!cache)
        return -1;
    auto path = std::filesystem::path(*cache) / install_lock_name;
    // The file's content plays no part; it exists to be locked. With O_NOFOLLOW a symbolic link of
    // that name is not opened, and the result is -1.
    int lock = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock >= 0) {
        // Blocks while another install holds the lock; a signal can interrupt the wait, which then
        // starts again.
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return lock;
}

// Under the install's lock: the program file is still the file the install
// started from and carries the running version (when it carries one).
std::expected<void, std::string> check_unchanged(const std::filesystem::path& program_file, const struct stat& started,
                                                 const std::optional<ExpectedVersions>& versions) {
    struct stat now {};
    std::string subject = "the program at " + program_file.native() + std::string(changed_meanwhile);
    if (stat(program_file.c_str(), &now) != 0)
        return std::unexpected(subject + " (" + os_error_text(errno) + ")" + std::string(nothing_changed));
    // An install replaces the file by renaming another over it, so the path stays the same while
    // the inode changes.
    if (now.st_dev != started.st_dev || now.st_ino != started.st_ino)
        return std::unexpected(subject + std::string(nothing_changed));
    // The inode test cannot see an install that finished before install_program's first stat; a
    // carried version other than the running one shows it.
    if (versions) {
        auto carried = read_program_version(program_file);
        if (carried && *carried != versions->running.text())
            return std::unexpected(subject + " (it carries version " + utf8_lossy(*carried) + ")" +
                                   std::string(nothing_changed));
    }
    return {};
}

void tell(const InstallObserver& observer, std::string_view step, std::string_view detail = {}) {
    if (observer)
        observer(step, detail);
}

} // namespace

bool is_program_changed_refusal(std::string_view error) {
    // Searched for anywhere in the text, because the path of the program comes before it.
    return error.find(changed_meanwhile) != std::string_view::npos;
}

bool is_version_refusal(std::string_view error) {
    // Matches both refusals of check_version but not those of check_runnable, which go on
    // differently after the shared opening.
    return error.starts_with(std::string(new_program_text) + "carries version ");
}

// The last path segment decides: "dir/App.AppImage" matches, while ".AppImage" alone does not, as
// a name must stand before the extension. The case counts, so "App.appimage" does not match.
bool is_appimage_entry_name(std::string_view name) {
    while (name.ends_with('/'))
        name.remove_suffix(1);
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return name.size() > appimage_extension.size() && name.ends_with(appimage_extension);
}

std::expected<void, std::string> install_appimage(std::span<const std::uint8_t> package,
                                                  const std::filesystem::path& program_file,
                                                  const std::optional<ExpectedVersions>& versions,
                                                  const InstallObserver& observer, const NewProgramSteps& steps) {
    // Captures the span and not the bytes, so the package must stay in memory until
    // install_program returns; the writer may run again for a further candidate.
    auto unpack = [package](const std::filesystem::path& target) -> std::expected<void, std::string> {
        if (auto unpacked = unpack_appimage(package, target); !unpacked)
            return std::unexpected("failed to extract the AppImage from the update package: " + unpacked.error());
        return {};
    };
    return install_program(unpack, program_file, versions, observer, steps);
}

// A problem of the place (no work directory, another mount) moves on to the next candidate; a
// problem of the new program, or a failed write, ends the install, since another directory is not
// tried for it.
std::expected<void, std::string> install_program(const ProgramWriter& write, const std::filesystem::path& program_file,
                                                 const std::optional<ExpectedVersions>& versions,
                                                 const InstallObserver& observer, const NewProgramSteps& steps) {
    // Taken before the wait for the lock, so that check_unchanged notices a swap made during the
    // wait.
    struct stat program {};
    if (stat(program_file.c_str(), &program) != 0)
        return std::unexpected(os_error_text(errno));

    // Declared at function level so that it covers the check, the clean-up and the swap. A
    // descriptor of -1 is accepted, and the install goes on without a lock.
    os::FileDescriptor lock(take_install_lock());
    if (auto unchanged = check_unchanged(program_file, program, versions); !unchanged)
        return unchanged;
    auto candidates = work_directory_candidates(program_file);
    remove_stale_work_directories(candidates);
    std::optional<std::string> creation_error;
    for (const std::filesystem::path& parent : candidates) {
        auto work = WorkDirectory::create_in(parent, program.st_dev);
        if (!work) {
            // A missing cache, a read-only home: the next candidate may do.
            creation_error = creation_error.value_or(work.error());
            continue;
        }
        // An empty result is no error: this parent is passed over without touching creation_error.
        if (!*work)
            continue;
        const std::filesystem::path& directory = (*work)->path();
        tell(observer, "work-directory", directory.native());

        tell(observer, "backup");
        std::filesystem::path backup = directory / backup_name;
        // A hard link copies no data, and the old program lives on under this name once the rename
        // has taken its path.
        bool backed_up = link(program_file.c_str(), backup.c_str()) == 0;
        // errno must be read straight after link. EXDEV foretells that the rename would fail too,
        // so the candidate is dropped before anything is unpacked.
        if (!backed_up && errno == EXDEV)
            continue; // the same device, but another mount
        // Other link failures matter only when the previous program is to be kept; then a copy
        // stands in.
        if (!backed_up && steps.keep_previous)
            backed_up = copy_program(program_file, backup);

        tell(observer, "unpack");
        std::filesystem::path written = directory / new_file_name;
        if (auto unpacked = write(written); !unpacked)
            return unpacked;
        if (auto runnable = check_runnable(written); !runnable)
            return runnable;
        if (versions) {
            if (auto matching = check_version(written, *versions); !matching)
                return matching;
        }

        // The trial runs the program, so it comes after the checks that merely read it.
        if (steps.trial) {
            tell(observer, "trial");
            if (auto passed = steps.trial(written); !passed)
                return passed;
        }
        // Runs while the program still lies in the work directory and returns nothing to check, so
        // it cannot refuse the swap.
        if (steps.prepare) {
            tell(observer, "prepare");
            steps.prepare(written);
        }

        tell(observer, "written");
        // rename replaces the name in one step: a start at that moment finds the whole old program
        // or the whole new one. On EXDEV the next candidate begins again with the backup, the
        // writing and the trial.
        if (rename(written.c_str(), program_file.c_str()) != 0) {
            if (errno == EXDEV)
                continue;
            return std::unexpected("failed to put the new AppImage in place: " + os_error_text(errno));
        }
        sync_directory(program_file.parent_path());
        tell(observer, "replaced");
        if (steps.keep_previous && backed_up) {
            tell(observer, "kept", backup.native());
            // This lock hides the install's lock of the same name; it comes from the kept work
            // directory and is handed on with the previous program.
            int lock = (*work)->keep();
            os::keep_previous_program(os::PreviousProgram{
                .program = program_file.native(),
                .previous = backup.native(),
                .version = steps.version,
                .failed_record = steps.failed_record.native(),
                .field_report = steps.field_report.native(),
                .lock = lock,
            });
        }
        return {};
    }
    // Reached when no candidate led to a swap. The first creation error is given, as later ones do
    // not replace it; without one, the reason is the mount.
    return std::unexpected(creation_error.value_or(std::string(not_same_mount_text)));
}

} // namespace ardovane::updater
