// Release documents and semantic versions. The whole input is read as the
// update server's answer (JSON, then a release document, then the package
// for linux-x86_64 and the comparison with the running version); its first
// three lines are also parsed as versions and compared. Checks: a version's
// plain form parses back to the same version, and precedence is a total
// order (reflexive, antisymmetric, transitive over the first three lines).
#include "release/release.hpp"
#include "fuzz_support.hpp"
#include "text/semver.hpp"

using namespace ardovane::updater;

namespace {

bool same(const Version& left, const Version& right) {
    return left.major == right.major && left.minor == right.minor && left.patch == right.patch &&
           left.prerelease == right.prerelease && left.build == right.build;
}

void check_version(const Version& version) {
    auto again = parse_version(version.text());
    fuzzing::require(again.has_value(), "the plain form of a version parses");
    fuzzing::require(same(*again, version), "the plain form parses back to the same version");
    fuzzing::require(compare_versions(version, version) == std::strong_ordering::equal, "a version equals itself");
}

void check_pair(const Version& left, const Version& right) {
    auto forward = compare_versions(left, right);
    auto backward = compare_versions(right, left);
    fuzzing::require((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0),
                     "precedence is antisymmetric");
    fuzzing::require((forward == 0) == same(left, right), "only the same version compares equal");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Version current = *parse_version("3.4.1");
    auto text = fuzzing::as_text(data, size);

    if (auto json = parse_json(text)) {
        if (auto document = read_release_document(*json)) {
            check_version(document->version);
            check_pair(document->version, current);
            if (auto location = package_for_platform(*document, "linux-x86_64"))
                fuzzing::require(check_absolute_url(location->url).has_value(), "the package URL is absolute");
        }
    }

    auto lines = fuzzing::split(text, "\n", 3);
    auto first = parse_version(lines[0]);
    if (first)
        check_version(*first);
    if (lines.size() > 1) {
        auto second = parse_version(lines[1]);
        if (first && second)
            check_pair(*first, *second);
        auto third = lines.size() > 2 ? parse_version(lines[2].substr(0, lines[2].find('\n')))
                                      : std::expected<Version, std::string>(std::unexpect, "none");
        if (first && second && third) {
            bool ascending = compare_versions(*first, *second) < 0 && compare_versions(*second, *third) < 0;
            fuzzing::require(!ascending || compare_versions(*first, *third) < 0, "precedence is transitive");
        }
    }
    (void)check_rfc3339(lines[0]);
    (void)check_absolute_url(lines[0]);
    return 0;
}
