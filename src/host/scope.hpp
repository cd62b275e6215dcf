#pragma once
// The file-system scope: the allow-list that every path of the page's file
// operations must pass, and the path check that applies it.
//
// The scope is built from "$HOME/*" and "$APP/*". Each directory enters it
// twice, as written and in canonical form (symbolic links resolved), so a home
// reached through a link (/home -> /var/home) admits its files either way.
// Glob characters inside the directory text ("*", "?", "[", "\") are escaped
// with a backslash, so a directory named "a*b" admits only itself. Patterns
// match with fnmatch(3) without FNM_PATHNAME and FNM_PERIOD: "*" spans "/",
// a leading dot needs no special match, letter case matters.
//
// A path is checked in the canonical form of its nearest existing ancestor
// joined with the rest, so neither an existing link nor a linked parent of a
// path still to be made can lead outside.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/directories.hpp"

namespace ardovane::host {

inline constexpr std::string_view traversal_text =
    "cannot traverse directory, rewrite the path without the use of `../`";
inline constexpr std::string_view outside_scope_text = "path not allowed on the configured scope: ";

class Scope {
public:
    Scope() = default;
    // The patterns "<directory>/*" of each directory, literal and canonical,
    // in the given order, without repeats.
    static Scope build(const std::vector<std::string>& directories);
    // "$HOME/*" then "$APP/*"; a directory that cannot be determined adds none.
    static Scope from_directories(const BaseDirectories& directories);

    const std::vector<std::string>& patterns() const { return patterns_; }
    // Whether the whole text matches one of the patterns.
    bool allows(std::string_view path) const;

private:
    std::vector<std::string> patterns_;
};

// The directory text with glob characters escaped.
std::string escape_glob(std::string_view text);

// Whether a component of the path is "..".
bool has_parent_component(std::string_view path);

// The canonical form of the nearest existing ancestor of `path` joined with
// the rest, without "." components, repeated or trailing separators. Fails
// with the error number when an existing ancestor cannot be canonicalized.
std::expected<std::string, int> checked_form(std::string_view path);

// `path` joined to the base directory (an absolute path replaces it),
// or unchanged without a base.
std::expected<std::string, std::string> resolve_path(std::string_view path, std::optional<BaseDirectory> base,
                                                     const BaseDirectories& directories);

// The whole check: ".." refused first, the path resolved against its base,
// its checked form matched against the scope. Gives the resolved path, which
// is what the operation works on.
std::expected<std::string, std::string> authorize_path(std::string_view path, std::optional<BaseDirectory> base,
                                                       const BaseDirectories& directories, const Scope& scope);

} // namespace ardovane::host
