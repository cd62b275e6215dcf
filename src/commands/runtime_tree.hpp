#pragma once
// The private Java runtime on disk, renewed beside what runs.
//
//   <java dir>/jre-18.0.2-full.jre             -> jre-18.0.2-full.jre.<label>
//   <java dir>/jre-18.0.2-full.jre.<label>/     one whole tree per version
//   <java dir>/.runtime.lock                    one renewal at a time (flock)
//
// The runtime path is a symbolic link to a versioned tree. A new tree is made
// whole beside the installed one (files, modes 0755, its kept signature
// "runtime.minisig") and only then does a freshly made link replace the
// runtime path by rename(2), so whenever the loader is killed the runtime path
// leads to a whole tree. A tree that any process uses (its executable, working
// directory or a mapping lies inside it) is never removed; a later renewal or
// start removes it once nothing uses it.
//
// A directory at the runtime path itself (installs of older loaders) is moved
// to a versioned name once: a link to that name is made first and exchanged
// with the directory (RENAME_EXCHANGE), which then sits at ".<name>.moving"
// until it is renamed to the versioned name. Between the two renames the link
// leads nowhere; the next settle() finishes the move. While a process uses
// that directory it stays where it is (a Java started from it names its home
// by the runtime path), and so does the runtime: it is renewed by a later
// start.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ardovane::commands {

// Named points of an install (the local variant's tests stop the loader
// there): "download", "extracted", "modes", "placed", "switched", "moving".
using Checkpoint = std::function<void(std::string_view point)>;

// Whether a process (as `proc`, normally "/proc", shows them) has its
// executable, its working directory or a mapping inside the directory
// `tree` (a canonical path).
bool tree_in_use(const std::string& tree, const std::string& proc = "/proc");

// An exclusive lock on "<java dir>/.runtime.lock", held while it lives.
class RuntimeLock {
public:
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
    RuntimeLock(RuntimeLock&& other) noexcept;
    ~RuntimeLock();

    // Waits up to `wait` for the lock. EWOULDBLOCK: another process held it
    // all that time; any other error number: the lock file cannot be opened.
    static std::expected<RuntimeLock, int> take(const std::string& java_dir, std::chrono::milliseconds wait);

private:
    explicit RuntimeLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

class RuntimeDirectory {
public:
    // `name` is the runtime's top directory in the archive and the name of
    // the runtime path in `java_dir` ("jre-18.0.2-full.jre").
    RuntimeDirectory(std::string java_dir, std::string name, std::string proc = "/proc");

    std::string runtime_path() const { return java_dir_ + "/" + name_; }

    // Brings the runtime path into the link form (finishing a cut move) and
    // removes what killed installs left and the trees nobody uses. Only
    // under the lock.
    std::expected<void, std::string> settle(const Checkpoint& checkpoint = {}) const;

    // Whether a new tree can be switched to: the runtime path is no
    // directory of its own (settle() leaves one that a process uses).
    bool switchable() const;

    // Whether the runtime path leads to an executable bin/java.
    bool ready() const;

    // Makes a tree from the ZIP archive whole beside the installed one (modes
    // 0755, `signature` kept as its runtime.minisig) under a versioned name
    // made from `label`, switches the runtime path to it and removes the
    // trees nobody uses. Gives the new tree's name. Only under the lock, after
    // settle().
    std::expected<std::string, std::string> install(const std::string& archive, const std::string& label,
                                                    const std::optional<std::string>& signature,
                                                    const Checkpoint& checkpoint = {}) const;

    // The tree the runtime path leads to, by name, when it is a link.
    std::optional<std::string> current() const;

private:
    std::expected<void, std::string> move_directory_aside(const Checkpoint& checkpoint) const;
    std::string free_name(const std::string& label) const;
    std::expected<void, std::string> switch_to(const std::string& tree) const;
    void remove_unused() const;

    std::string java_dir_;
    std::string name_;
    std::string proc_;
};

} // namespace ardovane::commands
