// What holds a newer release back on this machine: the versions that failed
// here, and the staged rollout's bucket.

#include "updater/held_back.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <set>

#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

Version version(const char* text) {
    return *parse_version(text);
}

// 10 000 machine identities as /etc/machine-id holds them (32 hexadecimal
// digits): for each share, the machines that take the release are that
// share of all, within two points, for two versions.
TEST(Rollout, EachShareTakesThatShareOfMachines) {
    std::mt19937_64 generator(20261216);
    std::vector<std::string> machines;
    for (int index = 0; index < 10000; ++index) {
        char text[40];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                      static_cast<unsigned long long>(generator()));
        machines.emplace_back(text);
    }
    for (const char* offered : {"3.4.2", "4.0.0-beta.1"}) {
        std::vector<int> per_bucket(100, 0);
        for (const auto& machine : machines) {
            unsigned bucket = rollout_bucket(machine, version(offered));
            ASSERT_LT(bucket, 100u);
            ++per_bucket[bucket];
        }
        int taken = 0;
        for (unsigned share = 0; share <= 100; ++share) {
            double percent = taken / 100.0;
            EXPECT_NEAR(percent, share, 2.0) << offered << " at " << share << " %";
            if (share < 100)
                taken += per_bucket[share];
        }
    }
}

TEST(Rollout, BucketIsStableAndDependsOnTheVersion) {
    const std::string machine = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    EXPECT_EQ(rollout_bucket(machine, version("3.4.2")), rollout_bucket(machine, version("3.4.2")));
    // Over many versions, one machine does not always land in one bucket:
    // the first machines of one release are not the first of every release.
    std::set<unsigned> buckets;
    for (int patch = 0; patch < 20; ++patch)
        buckets.insert(rollout_bucket(machine, version(("3.4." + std::to_string(patch)).c_str())));
    EXPECT_GT(buckets.size(), 10u);
    // 0 holds everyone back, 100 takes everyone; a raise only brings more in.
    EXPECT_FALSE(in_rollout(0, machine, version("3.4.2")));
    EXPECT_TRUE(in_rollout(100, machine, version("3.4.2")));
    unsigned bucket = rollout_bucket(machine, version("3.4.2"));
    EXPECT_FALSE(in_rollout(bucket, machine, version("3.4.2")));
    EXPECT_TRUE(in_rollout(bucket + 1, machine, version("3.4.2")));
}

TEST(Rollout, IdentityIsTheMachineIdElseTheHomeDirectory) {
    TempDirectory directory;
    const char* saved = std::getenv("HOME");
    std::string home = saved ? saved : "";
    setenv("HOME", "/home/anna", 1);
    struct IdentityCase {
        const char* name;
        std::optional<std::string> content; // nullopt: no file
        std::string identity;
    } cases[] = {
        {"a machine id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"without a line end", "abc", "abc"},
        {"an empty file", "", "/home/anna"},
        {"an empty first line", "\nabc\n", "/home/anna"},
        {"no file", std::nullopt, "/home/anna"},
    };
    for (const auto& test : cases) {
        auto file = directory / "machine-id";
        std::filesystem::remove(file);
        if (test.content)
            write_file(file, *test.content);
        EXPECT_EQ(machine_identity(file), test.identity) << test.name;
    }
    setenv("HOME", home.c_str(), 1);
}

TEST(FailedVersions, RecordedOnceAndOnlyTheNewestKept) {
    TempDirectory directory;
    auto record = directory / "cache" / "ardovane-failed-versions";
    EXPECT_FALSE(has_failed(record, version("3.4.2"))) << "no record yet";
    record_failed(record, version("3.4.2"));
    record_failed(record, version("3.4.2"));
    EXPECT_EQ(read_file(record), "3.4.2\n");
    EXPECT_TRUE(has_failed(record, version("3.4.2")));
    EXPECT_FALSE(has_failed(record, version("3.4.3"))) << "a newer version is tried";
    for (int patch = 3; patch < 3 + 20; ++patch)
        record_failed(record, version(("3.4." + std::to_string(patch)).c_str()));
    EXPECT_FALSE(has_failed(record, version("3.4.6")));
    EXPECT_TRUE(has_failed(record, version("3.4.7")));
    EXPECT_TRUE(has_failed(record, version("3.4.22")));
    // Only the record itself: no temporary file left beside it.
    EXPECT_EQ(testing::directory_entries(directory / "cache").size(), 1u);
}

} // namespace
} // namespace ardovane::updater
