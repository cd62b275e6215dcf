/*
 * Checks which paths the file services may touch. Base directories are resolved from a made-up
 * environment, a scope of glob patterns is built from them, and authorize_path then either gives
 * the resolved path or an error text that is compared word for word. The path table runs against a
 * real directory tree with symbolic links, because the outcome depends on where links lead as well
 * as on the spelling. The tests at the end exercise the pattern building, the glob escaping and
 * the path clean-up separately.
 */
#include "host/scope.hpp"

#include <gtest/gtest.h>

#include "host/temp_tree.hpp"

namespace ardovane::host {
namespace {

using testing::TempTree;

// A tree with the real home at <root>/real/user, reached directly or through
// the linked parent <root>/homes -> real (as /home -> /var/home does):
//   real/user/file.txt, real/user/a/b/c/deep.txt
//   real/user/escape -> <root>/outside, real/user/link-file -> outside/secret.txt
//   real/b[ad]/file.txt, real/ba/file.txt (for glob characters in the home)
//   outside/secret.txt
class ScopeTree : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("real/user/file.txt");
        tree.file("real/user/a/b/c/deep.txt");
        tree.file("outside/secret.txt");
        // The first argument is where the link lies, the second where it points.
        tree.link("real/user/escape", tree.path("outside"));
        tree.link("real/user/link-file", tree.path("outside/secret.txt"));
        tree.link("homes", tree.path("real"));
        tree.file("real/b[ad]/file.txt");
        tree.file("real/ba/file.txt");
    }

    // XDG_CONFIG_HOME is set when `config` is given.
    BaseDirectories directories_for(const std::string& home, const std::string& config = {}) const {
        // The lookup answers for HOME and, when given, XDG_CONFIG_HOME, and reports other names as
        // unset, so the variables of the machine running the tests cannot change a result. It
        // captures its strings by copy and so does not depend on this function's parameters after
        // the return.
        return BaseDirectories::resolve({[home, config](std::string_view name) -> std::optional<std::string> {
                                             if (name == "HOME")
                                                 return home;
                                             if (name == "XDG_CONFIG_HOME" && !config.empty())
                                                 return config;
                                             return std::nullopt;
                                         },
                                         [] { return std::optional<std::string>(); }});
    }

    TempTree tree;
};

// One row of the path table. Home and config are given relative to the tree root because the root
// is known only once the fixture exists, long after the table is built.
struct PathCase {
    std::string name;
    std::string home; // relative to the tree root
    std::string path; // "<root>" is replaced by the tree root
    std::optional<BaseDirectory> base;
    // "" means allowed, "outside" the scope text with the resolved path,
    // "traversal" the ".." text.
    std::string outcome;
    std::string resolved = {}; // expected resolved path when allowed; default: the path
    std::string config = {};   // XDG_CONFIG_HOME relative to the tree root, if set
};

// Searches from the start again after each replacement, so it ends only as long as the root itself
// does not contain the marker. The 6 is the length of "<root>".
std::string expand(std::string text, const std::string& root) {
    for (auto at = text.find("<root>"); at != std::string::npos; at = text.find("<root>"))
        text.replace(at, 6, root);
    return text;
}

// Joins the tree fixture with the table, so SetUp builds a new tree for each row.
class PathCheck : public ScopeTree, public ::testing::WithParamInterface<PathCase> {};

// Builds directories and scope from the same made-up environment, then compares the whole result.
// For "below_app", the path "java" on the App base with config "config" must come back as
// <root>/config/Ardovane/java.
TEST_P(PathCheck, AllowsOrRefusesWithTheExactText) {
    const auto& scenario = GetParam();
    auto directories =
        directories_for(tree.path(scenario.home), scenario.config.empty() ? "" : tree.path(scenario.config));
    auto scope = Scope::from_directories(directories);
    auto path = expand(scenario.path, tree.root());
    auto result = authorize_path(path, scenario.base, directories, scope);

    // Handled first because this text names no path, so there is no resolved form to work out.
    if (scenario.outcome == "traversal") {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "cannot traverse directory, rewrite the path without the use of `../`");
        return;
    }
    // Used by both remaining outcomes: it is the path in the refusal text or the value returned on
    // success. An empty path on the Home base, for instance, is refused as "<root>/real/user/",
    // with the separator that joining adds.
    auto resolved = scenario.resolved.empty() ? path : expand(scenario.resolved, tree.root());
    if (scenario.outcome == "outside") {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error(), "path not allowed on the configured scope: " + resolved);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, resolved);
}

// Short names that keep the table rows readable; none means the path is used without a base.
const auto home = std::optional<BaseDirectory>(BaseDirectory::Home);
const auto app = std::optional<BaseDirectory>(BaseDirectory::App);
const auto none = std::optional<BaseDirectory>();

INSTANTIATE_TEST_SUITE_P(
    Paths, PathCheck,
    ::testing::Values(
        PathCase{"existing_file", "real/user", "<root>/real/user/file.txt", none, ""},
        PathCase{"three_levels_deep", "real/user", "<root>/real/user/a/b/c/deep.txt", none, ""},
        PathCase{"missing_below_home", "real/user", "<root>/real/user/a/b/c/new/x.jar", none, ""},
        PathCase{"dot_and_doubled_separators", "real/user", "<root>/real/user/./a//b", none, ""},
        PathCase{"dots_inside_a_name", "real/user", "<root>/real/user/..jar", none, ""},
        PathCase{"home_itself", "real/user", "<root>/real/user", none, "outside"},
        PathCase{"home_itself_trailing_slash", "real/user", "<root>/real/user/", none, "outside"},
        // The application directory outside the home (XDG_CONFIG_HOME elsewhere).
        PathCase{"app_itself", "real/user", "<root>/config/Ardovane", none, "outside", "", "config"},
        PathCase{"app_itself_trailing_slash", "real/user", "<root>/config/Ardovane/", none, "outside", "", "config"},
        PathCase{"below_app", "real/user", "java", app, "", "<root>/config/Ardovane/java", "config"},
        PathCase{"beside_app", "real/user", "<root>/config/other", none, "outside", "", "config"},
        PathCase{"empty_path_on_home_base", "real/user", "", home, "outside", "<root>/real/user/"},
        PathCase{"other_letter_case", "real/user", "<root>/real/USER/file.txt", none, "outside"},
        PathCase{"outside_the_home", "real/user", "<root>/outside/secret.txt", none, "outside"},
        PathCase{"existing_link_to_outside", "real/user", "<root>/real/user/link-file", none, "outside"},
        PathCase{"existing_linked_directory_to_outside", "real/user", "<root>/real/user/escape", none, "outside"},
        PathCase{"new_file_under_linked_parent", "real/user", "<root>/real/user/escape/new.txt", none, "outside"},
        PathCase{"new_tree_under_linked_parent", "real/user", "<root>/real/user/escape/a/b", none, "outside"},
        PathCase{"parent_component", "real/user", "<root>/real/user/../user/file.txt", none, "traversal"},
        PathCase{"parent_component_last", "real/user", "<root>/real/user/a/..", none, "traversal"},
        PathCase{"parent_component_relative", "real/user", "../outside/secret.txt", home, "traversal"},
        PathCase{"invalid_utf8", "real/user", "<root>/real/user/\xff.txt", none, "outside"},
        PathCase{"truncated_utf8", "real/user", "<root>/real/user/\xd0", none, "outside"},
        PathCase{"cyrillic_name", "real/user", "<root>/real/user/\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0", none, ""},
        PathCase{"relative_on_home", "real/user", "file.txt", home, "", "<root>/real/user/file.txt"},
        PathCase{"absolute_replaces_base", "real/user", "<root>/outside/secret.txt", home, "outside"},
        PathCase{"relative_on_missing_app", "real/user", "java", app, "", "<root>/real/user/.config/Ardovane/java"},
        // The home reached through a linked parent: both spellings are admitted.
        PathCase{"linked_home_existing_file", "homes/user", "<root>/homes/user/file.txt", none, ""},
        PathCase{"linked_home_missing_file", "homes/user", "<root>/homes/user/new.jar", none, ""},
        PathCase{"linked_home_canonical_spelling", "homes/user", "<root>/real/user/file.txt", none, ""},
        PathCase{"linked_home_relative_on_app", "homes/user", "java", app, "",
                 "<root>/homes/user/.config/Ardovane/java"},
        PathCase{"linked_home_itself", "homes/user", "<root>/homes/user", none, "outside"},
        PathCase{"linked_home_new_file_under_linked_parent", "homes/user", "<root>/homes/user/escape/new.txt", none,
                 "outside"},
        // Glob characters in the home are literal: "b[ad]" admits only itself.
        PathCase{"bracket_home_inside", "real/b[ad]", "<root>/real/b[ad]/file.txt", none, ""},
        PathCase{"bracket_home_sibling", "real/b[ad]", "<root>/real/ba/file.txt", none, "outside"}),
    [](const auto& info) { return info.param.name; });

// For each base the spelling as given comes before the one with links resolved, and home comes
// before the application directory. SetUp never creates .config/Ardovane, so the canonical pattern
// has to be formed for a directory that is still missing.
TEST_F(ScopeTree, HoldsLiteralAndCanonicalPatternsInOrder) {
    auto scope = Scope::from_directories(directories_for(tree.path("homes/user")));
    std::vector<std::string> expected = {tree.path("homes/user/*"), tree.path("real/user/*"),
                                         tree.path("homes/user/.config/Ardovane/*"),
                                         tree.path("real/user/.config/Ardovane/*")};
    EXPECT_EQ(scope.patterns(), expected);
}

// With no base directory known there is nothing to join, so the error quotes "java" as passed
// together with the name of the base.
TEST_F(ScopeTree, UndeterminedBaseNamesThePathAsPassed) {
    BaseDirectories nothing;
    auto result = authorize_path("java", BaseDirectory::App, nothing, Scope::from_directories(nothing));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "path: java, base dir: App: unable to determine base dir path");
}

TEST(ScopePatterns, StarSpansSeparatorsAndDotFilesNeedNoMatch) {
    auto scope = Scope::build({"/nonexistent-home/u"});
    EXPECT_TRUE(scope.allows("/nonexistent-home/u/.hidden/x/y"));
    EXPECT_FALSE(scope.allows("/nonexistent-home/u"));
    EXPECT_FALSE(scope.allows("/nonexistent-home/uu/x"));
    EXPECT_FALSE(scope.allows("/nonexistent-home/U/x"));
}

TEST(ScopePatterns, RootHomeGivesOneSeparator) {
    auto scope = Scope::build({"/"});
    EXPECT_EQ(scope.patterns().front(), "/*");
    EXPECT_TRUE(scope.allows("/etc/x"));
}

// The lone "]" stays as it is, since it has no special meaning once its "[" is escaped. The
// backslash is doubled so that it does not escape the character after it.
TEST(ScopePatterns, EscapesEveryGlobCharacter) {
    EXPECT_EQ(escape_glob(R"(a*b?c[d]\e)"), R"(a\*b\?c\[d]\\e)");
}

TEST(CheckedForm, DropsDotsAndSeparatorsOfTheMissingRest) {
    TempTree tree;
    tree.directory("d");
    // Only d exists. The missing rest "./x//y/" cannot be resolved on disk, so its dot, doubled
    // separator and trailing separator must be removed from the text, leaving "x/y".
    EXPECT_EQ(checked_form(tree.path("d/./x//y/")), tree.path("d/x/y"));
    // Here the whole path exists, and the extra separators must vanish as well.
    EXPECT_EQ(checked_form(tree.root() + "//d/"), tree.path("d"));
}

} // namespace
} // namespace ardovane::host
