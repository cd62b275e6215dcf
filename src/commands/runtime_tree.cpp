/*
 * Keeps each installed runtime in its own versioned directory, with the runtime path as a symbolic
 * link to the current one. install unpacks into a staging directory, completes and flushes the
 * tree, places it under a free name and only then switches the link, so a killed run leaves the
 * old runtime reachable. settle repairs interrupted work and turns a plain directory at the
 * runtime path into this layout. Trees are deleted only when /proc shows no process using them.
 * Callers hold RuntimeLock around settle and install, since both remove leftovers that could
 * belong to a running install.
 */
#include "commands/runtime_tree.hpp"

#include "commands/download_signature.hpp"
#include "commands/local.hpp"
#include "os/descriptor.hpp"
#include "os/make_directories.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ardovane::commands {

namespace {

constexpr std::string_view lock_name = ".runtime.lock";
constexpr std::string_view kept_signature_name = "runtime.minisig";

std::optional<std::string> link_target(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
    // unreadable.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The character after the prefix must end the name: for the tree "/j/jre.1", "/j/jre.1/bin/java"
// is inside and "/j/jre.10/bin/java" is not. The kernel adds " (deleted)" to the path of a removed
// file.
bool inside(std::string_view path, const std::string& tree) {
    return path.starts_with(tree) &&
           (path.size() == tree.size() || path[tree.size()] == '/' || path.substr(tree.size()) == " (deleted)");
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, decltype(&closedir)> listing(opendir(directory.c_str()), closedir);
    if (!listing)
        return names;
    while (const dirent* item = readdir(listing.get())) {
        std::string_view name(item->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

// lstat does not follow links, so a symbolic link to a directory answers false. This is how a
// switched runtime path is told from a plain directory.
bool is_directory(const std::string& path) {
    struct stat metadata {};
    return lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string failure(const std::string& what, int error) {
    return what + ": " + os_error_text(error);
}

// The "timestamp:" of a kept signature's trusted comment, read as text: it
// only names the tree.
std::optional<std::uint64_t> kept_label(const std::string& signature) {
    std::ifstream file(signature);
    std::string line;
    constexpr std::string_view prefix = "trusted comment: ";
    while (std::getline(file, line)) {
        if (line.starts_with(prefix))
            return comment_number(std::string_view(line).substr(prefix.size()), "timestamp");
    }
    return std::nullopt;
}

// Called by nftw for each entry; a non-zero return stops the walk and becomes its result. Links
// are skipped because chmod would follow them and change the target, which may lie outside the
// tree.
int make_executable(const char* path, const struct stat* metadata, int type, FTW*) {
    if (type == FTW_SL || type == FTW_SLN)
        return 0;
    (void)metadata;
    return ::chmod(path, 0755) == 0 ? 0 : errno;
}

std::expected<void, std::string> keep_signature(const std::string& tree, const std::string& text) {
    std::string path = tree + "/" + std::string(kept_signature_name);
    os::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0)
        return std::unexpected(failure("the signature cannot be kept in the new runtime", errno));
    auto written = os::write_all(file.get(), text.data(), text.size());
    if (!written)
        return std::unexpected(failure("the signature cannot be kept in the new runtime", written.error()));
    // close can report a write error that came late, so its result is checked too.
    if (auto closed = file.close(); !closed)
        return std::unexpected(failure("the signature cannot be kept in the new runtime", closed.error()));
    return {};
}

} // namespace

// `tree` has to be a canonical path, because the links and maps in /proc show resolved ones.
// Besides the executable and the working directory, the mapped files are searched, which finds a
// process that only has a library of the tree loaded.
bool tree_in_use(const std::string& tree, const std::string& proc) {
    for (const auto& entry : names_in(proc)) {
        // Only the all-digit names in /proc are processes.
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string process = proc + "/" + entry;
        for (const char* link : {"/exe", "/cwd"}) {
            if (auto target = link_target(process + link); target && inside(*target, tree))
                return true;
        }
        std::ifstream maps(process + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            // The path is the last field, after the inode's blanks.
            auto slash = line.find('/');
            if (slash != std::string::npos && inside(std::string_view(line).substr(slash), tree))
                return true;
        }
    }
    return false;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// the new object.
RuntimeLock::RuntimeLock(RuntimeLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

RuntimeLock::~RuntimeLock() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

std::expected<RuntimeLock, int> RuntimeLock::take(const std::string& java_dir, std::chrono::milliseconds wait) {
    std::string path = java_dir + "/" + std::string(lock_name);
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return std::unexpected(errno);
    // Owns the descriptor from here on, so the error returns below close it.
    RuntimeLock lock(descriptor);
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return lock;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(errno);
        // Checked after an attempt, so even a zero wait tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(EWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

RuntimeDirectory::RuntimeDirectory(std::string java_dir, std::string name, std::string proc)
    : java_dir_(std::move(java_dir)), name_(std::move(name)), proc_(std::move(proc)) {}

// The link holds a bare name in the Java directory. A target with a slash was not made by
// switch_to, and it gives nothing, as does a path that is no link.
std::optional<std::string> RuntimeDirectory::current() const {
    auto target = link_target(runtime_path());
    if (!target || target->find('/') != std::string::npos)
        return std::nullopt;
    return target;
}

// rename cannot put a link over a directory, so switch_to needs a runtime path that is a link or
// absent.
bool RuntimeDirectory::switchable() const {
    return !is_directory(runtime_path());
}

bool RuntimeDirectory::ready() const {
    return access((runtime_path() + "/bin/java").c_str(), X_OK) == 0;
}

// With the name "jre" and label "1700" the candidates are "jre.1700", "jre.1700-1", "jre.1700-2"
// and so on. lstat counts a dangling link as taken as well.
std::string RuntimeDirectory::free_name(const std::string& label) const {
    std::string base = name_ + "." + label;
    std::string candidate = base;
    struct stat metadata {};
    for (int number = 1; lstat((java_dir_ + "/" + candidate).c_str(), &metadata) == 0; ++number)
        candidate = base + "-" + std::to_string(number);
    return candidate;
}

std::expected<void, std::string> RuntimeDirectory::switch_to(const std::string& tree) const {
    std::string temporary = java_dir_ + "/." + name_ + ".link-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(tree.c_str(), temporary.c_str()) != 0)
        return std::unexpected(failure("cannot make the runtime link", errno));
    // The rename replaces the old link in one step, so a start sees either the old tree or the new
    // one and at no moment a missing path.
    if (rename(temporary.c_str(), runtime_path().c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return std::unexpected(failure("cannot switch the runtime", error));
    }
    // Flushes the directory so that the new link survives a power loss. The switch has already
    // happened, so a failure here is not reported.
    os::FileDescriptor directory(::open(java_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        fsync(directory.get());
    return {};
}

std::expected<void, std::string> RuntimeDirectory::move_directory_aside(const Checkpoint& checkpoint) const {
    std::string runtime = runtime_path();
    auto label = kept_label(runtime + "/" + std::string(kept_signature_name));
    std::string tree = free_name(label ? std::to_string(*label) : "0");
    std::string moving = java_dir_ + "/." + name_ + ".moving";
    unlink(moving.c_str());
    if (symlink(tree.c_str(), moving.c_str()) != 0)
        return std::unexpected(failure("cannot make the runtime link", errno));
    // Exchanges the two names at once: the runtime path becomes the link and the directory takes
    // the ".moving" name. Until the second rename the link points at a name that does not exist
    // yet; settle finishes the move if the process ends in between.
    if (renameat2(AT_FDCWD, moving.c_str(), AT_FDCWD, runtime.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        unlink(moving.c_str());
        return std::unexpected(failure("cannot move the runtime to a versioned name", error));
    }
    if (checkpoint)
        checkpoint("moving");
    if (rename(moving.c_str(), (java_dir_ + "/" + tree).c_str()) != 0)
        return std::unexpected(failure("cannot move the runtime to a versioned name", errno));
    return {};
}

std::expected<void, std::string> RuntimeDirectory::settle(const Checkpoint& checkpoint) const {
    std::string runtime = runtime_path();
    std::string moving = java_dir_ + "/." + name_ + ".moving";
    struct stat metadata {};
    if (lstat(runtime.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode)) {
        // A Java started from it knows its home by the runtime path itself:
        // that path must lead to this tree until the last such process ends.
        std::unique_ptr<char, decltype(&std::free)> canonical(realpath(runtime.c_str(), nullptr), &std::free);
        // The directory stays where it is, which makes switchable() false for the caller.
        if (canonical && tree_in_use(canonical.get(), proc_)) {
            remove_unused();
            return {};
        }
        // Recognised by three signs together: the runtime path is a link, ".moving" is a real
        // directory, and the link's target is no directory.
        if (auto moved = move_directory_aside(checkpoint); !moved)
            return moved;
    } else if (auto tree = current(); tree && is_directory(moving) && !is_directory(java_dir_ + "/" + *tree)) {
        // A move cut between its two renames.
        if (rename(moving.c_str(), (java_dir_ + "/" + *tree).c_str()) != 0)
            return std::unexpected(failure("cannot move the runtime to a versioned name", errno));
    }
    remove_unused();
    return {};
}

// The order of the tests protects what is live: staging directories and temporary links go first,
// then versioned names are removed unless they are the current tree or in use. Without a current
// link, no versioned tree is spared for being live.
void RuntimeDirectory::remove_unused() const {
    auto live = current();
    std::string staging = "." + name_ + ".new-";
    std::string temporary_link = "." + name_ + ".link-";
    std::string versioned = name_ + ".";
    for (const auto& name : names_in(java_dir_)) {
        std::string path = java_dir_ + "/" + name;
        // Nobody starts anything from what an install had not finished.
        if (name.starts_with(staging) || name.starts_with(temporary_link)) {
            remove_tree(path);
            continue;
        }
        if (!name.starts_with(versioned) || name == live || !is_directory(path))
            continue;
        std::unique_ptr<char, decltype(&std::free)> canonical(realpath(path.c_str(), nullptr), &std::free);
        if (canonical && !tree_in_use(canonical.get(), proc_))
            remove_tree(path);
    }
}

// Each failure before the tree is placed leaves the installed runtime untouched. A tree that was
// placed but not switched to stays as an unused version, which a later remove_unused can delete.
std::expected<std::string, std::string> RuntimeDirectory::install(const std::string& archive, const std::string& label,
                                                                  const std::optional<std::string>& signature,
                                                                  const Checkpoint& checkpoint) const {
    auto at = [&](std::string_view point) {
        if (checkpoint)
            checkpoint(point);
    };
    std::string staging = java_dir_ + "/." + name_ + ".new-XXXXXX";
    // mkdtemp writes the generated name into `staging` itself, so the cleanup and the paths below
    // use the real one.
    if (mkdtemp(staging.data()) == nullptr)
        return std::unexpected(failure("cannot make a directory for the new runtime", errno));
    // Removes the staging directory on every return; after a successful install the tree has
    // already been moved out of it.
    struct Staging {
        std::string path;
        ~Staging() { remove_tree(path); }
    } cleanup{staging};

    if (auto extracted = unzip(archive, staging); !extracted)
        return std::unexpected(extracted.error());
    std::string made = staging + "/" + name_;
    if (!is_directory(made))
        return std::unexpected("the runtime archive holds no directory '" + name_ + "'");
    at("extracted");
    // A positive result is the errno that make_executable returned; -1 is a failure of nftw
    // itself, with the reason in errno.
    if (int error = nftw(made.c_str(), make_executable, 16, FTW_PHYS); error != 0)
        return std::unexpected(failure("cannot make the new runtime executable", error > 0 ? error : errno));
    at("modes");
    if (signature) {
        if (auto kept = keep_signature(made, *signature); !kept)
            return std::unexpected(kept.error());
    }
    os::FileDescriptor staged(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The data must reach the disk before the link can name the tree, or a power loss could leave
    // the runtime path leading to incomplete files.
    if (staged.get() < 0 || syncfs(staged.get()) != 0)
        return std::unexpected(failure("cannot flush the new runtime", errno));

    std::string tree = free_name(label);
    // RENAME_NOREPLACE makes the call fail if the name has been taken since free_name looked.
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, (java_dir_ + "/" + tree).c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(failure("cannot put the new runtime beside the installed one", errno));
    at("placed");
    if (auto switched = switch_to(tree); !switched)
        return std::unexpected(switched.error());
    at("switched");
    // The previous tree is now no longer current, so it goes here unless a process still runs from
    // it.
    remove_unused();
    return tree;
}

} // namespace ardovane::commands
