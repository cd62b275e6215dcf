/*
 * Decides whether a path given by the page may be used, by matching its link-free form against
 * glob patterns made from the base directories. Scope::build turns each directory into patterns,
 * and authorize_path runs a path through the parent check, resolve_path, checked_form and
 * Scope::allows, in that order. Building and checking share checked_form, so both sides of the
 * match resolve links in the same way.
 */
#include "host/scope.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fnmatch.h>
#include <memory>

namespace ardovane::host {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is inclusive so that the last component is handled too, after which start passes
    // the size and ends the loop. "/a//./b/" gives "a" and "b".
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string joined(std::string base, const std::vector<std::string_view>& parts, std::size_t from) {
    for (auto index = from; index < parts.size(); ++index) {
        // The test for a trailing slash keeps a base of "/" from producing "//a".
        if (!base.empty() && !base.ends_with('/'))
            base += '/';
        base += parts[index];
    }
    return base;
}

std::expected<std::string, int> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return std::string(resolved.get());
}

std::string outside(std::string_view resolved) {
    return std::string(outside_scope_text) + std::string(resolved);
}

} // namespace

std::string escape_glob(std::string_view text) {
    std::string escaped;
    for (char character : text) {
        if (character == '*' || character == '?' || character == '[' || character == '\\')
            escaped += '\\';
        escaped += character;
    }
    return escaped;
}

Scope Scope::build(const std::vector<std::string>& directories) {
    Scope scope;
    auto add = [&scope](std::string_view directory) {
        auto pattern = join_path(escape_glob(directory), "*");
        if (std::ranges::find(scope.patterns_, pattern) == scope.patterns_.end())
            scope.patterns_.push_back(std::move(pattern));
    };
    for (const auto& directory : directories) {
        add(directory);
        // A directory whose canonical form cannot be found keeps its literal pattern alone. When
        // both forms are equal, the search in add drops the second.
        if (auto form = checked_form(directory))
            add(*form);
    }
    return scope;
}

Scope Scope::from_directories(const BaseDirectories& directories) {
    std::vector<std::string> listed;
    if (directories.home)
        listed.push_back(*directories.home);
    if (directories.app)
        listed.push_back(*directories.app);
    return build(listed);
}

bool Scope::allows(std::string_view path) const {
    // fnmatch needs terminated text, hence the copy. A scope without patterns allows nothing.
    std::string text(path);
    return std::ranges::any_of(
        patterns_, [&text](const std::string& pattern) { return fnmatch(pattern.c_str(), text.c_str(), 0) == 0; });
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        // Whole components are compared, so "a/../b" is caught while "a/..b" passes.
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::expected<std::string, int> checked_form(std::string_view path) {
    auto parts = components(path);
    bool absolute = path.starts_with('/');
    // Tries the full path first, then drops one trailing component per round. For "/home/u/new/a"
    // with /home linked to /var/home and "new" missing, counts 4 and 3 fail, and count 2 gives
    // "/var/home/u", to which "new/a" is joined again. Count 0 stands for "/" or, for a relative
    // path, ".".
    for (auto count = parts.size() + 1; count-- > 0;) {
        std::string prefix = joined(absolute ? "/" : "", std::vector(parts.begin(), parts.begin() + count), 0);
        if (prefix.empty())
            prefix = ".";
        auto form = canonical(prefix);
        if (form)
            return joined(*form, parts, count);
        // Only a missing component justifies trying a shorter prefix; other errors, such as a
        // denied search, end the check.
        bool missing = form.error() == ENOENT || form.error() == ENOTDIR;
        if (!missing || count == 0)
            return std::unexpected(form.error());
    }
    return std::unexpected(ENOENT);
}

std::expected<std::string, std::string> resolve_path(std::string_view path, std::optional<BaseDirectory> base,
                                                     const BaseDirectories& directories) {
    if (!base)
        return std::string(path);
    // The base must be known even when the path is absolute and would not use it.
    const auto& location = directories.location(*base);
    if (!location)
        return std::unexpected("path: " + std::string(path) + ", base dir: " + std::string(base_directory_name(*base)) +
                               ": " + std::string(unable_to_determine_text));
    if (path.starts_with('/'))
        return std::string(path);
    return join_path(*location, path);
}

std::expected<std::string, std::string> authorize_path(std::string_view path, std::optional<BaseDirectory> base,
                                                       const BaseDirectories& directories, const Scope& scope) {
    // This must come first: checked_form joins the missing tail as plain text, and "*" would match
    // a ".." left in it.
    if (has_parent_component(path))
        return std::unexpected(std::string(traversal_text));
    auto resolved = resolve_path(path, base, directories);
    if (!resolved)
        return resolved;
    // C calls stop at a null byte, so they would see a shorter path than the one held here.
    if (resolved->find('\0') != std::string::npos)
        return std::unexpected(outside(*resolved));
    auto form = checked_form(*resolved);
    // A path that cannot be canonicalized gets the same refusal as one outside the scope.
    if (!form || !is_valid_utf8(*form) || !is_valid_utf8(*resolved) || !scope.allows(*form))
        return std::unexpected(outside(*resolved));
    return resolved;
}

} // namespace ardovane::host
