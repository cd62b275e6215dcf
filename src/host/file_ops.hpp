#pragma once
// The three file operations of the page, on paths that have passed the scope
// check. Each failure is a context, ": " and the OS error text.

#include <expected>
#include <string>

namespace ardovane::host {

// Recursive: every missing directory along the path, an existing directory
// counts as success ("path: <p>: ..."). Not recursive: only the last
// component, an existing path is an error ("path: <p> (non recursive): ...").
// New directories get 0777 before the umask.
std::expected<void, std::string> create_dir(const std::string& path, bool recursive);

// Removes the directory entry of a file; a directory is not removed.
std::expected<void, std::string> remove_file(const std::string& path);

// One rename(2): the new name replaces an existing file; a file renamed onto
// itself stays as it is. Failure: "old: <o>, new: <n>: ...".
std::expected<void, std::string> rename_file(const std::string& old_path, const std::string& new_path);

} // namespace ardovane::host
