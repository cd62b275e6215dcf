// What holds a newer release back on this machine: the versions that failed
// here, and the staged rollout's bucket.

#include "release/held_back.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <set>

#include "updater/fixtures.hpp"
#include "waiter/watch.h"

namespace ardovane::updater {
namespace {

using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

// Dereferences the result without a check, so the text passed in must be a valid version.
Version version(const char* text) {
    return *parse_version(text);
}

// 10 000 machine identities as /etc/machine-id holds them (32 hexadecimal
// digits): for each share, the machines that take the release are that
// share of all, within two points, for two versions.
TEST(Rollout, EachShareTakesThatShareOfMachines) {
    // The fixed seed gives the same numbers on each run, so the measured shares do not vary from
    // one run to the next.
    std::mt19937_64 generator(20261216);
    std::vector<std::string> machines;
    for (int index = 0; index < 10000; ++index) {
        // Two 64-bit numbers, each padded to 16 digits, make 32 characters plus the NUL.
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
        // At the top of each round taken counts the machines in the buckets below share, which are
        // the ones a release reaches at that share. With 10 000 machines taken / 100.0 is already
        // a percentage: 3700 machines give 37.0. The tolerance of 2.0 therefore allows 200
        // machines either way.
        for (unsigned share = 0; share <= 100; ++share) {
            double percent = taken / 100.0;
            EXPECT_NEAR(percent, share, 2.0) << offered << " at " << share << " %";
            // Share 100 is compared as well, but there is no bucket 100 to add after it.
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
    // Twenty versions spread evenly at random over 100 buckets would hit about 18 different ones,
    // so asking for more than 10 leaves ample room for chance. A bucket that came from the machine
    // alone would give 1.
    EXPECT_GT(buckets.size(), 10u);
    // 0 holds everyone back, 100 takes everyone; a raise only brings more in.
    EXPECT_FALSE(in_rollout(0, machine, version("3.4.2")));
    EXPECT_TRUE(in_rollout(100, machine, version("3.4.2")));
    unsigned bucket = rollout_bucket(machine, version("3.4.2"));
    // A machine is taken when its bucket is below the share: bucket 42 is held back at 42 and
    // taken at 43. Buckets end at 99, so bucket + 1 stays within 100.
    EXPECT_FALSE(in_rollout(bucket, machine, version("3.4.2")));
    EXPECT_TRUE(in_rollout(bucket + 1, machine, version("3.4.2")));
}

TEST(Rollout, IdentityIsTheMachineIdElseTheHomeDirectory) {
    TempDirectory directory;
    const char* saved = std::getenv("HOME");
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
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
        // The cases share one path, so the file of the previous case has to go first, or the case
        // without a file would read it.
        std::filesystem::remove(file);
        if (test.content)
            write_file(file, *test.content);
        EXPECT_EQ(machine_identity(file), test.identity) << test.name;
    }
    // The environment belongs to the whole process, and tests that run later in it would otherwise
    // see the made-up home directory.
    setenv("HOME", home.c_str(), 1);
}

TEST(FailedVersions, RecordedOnceAndOnlyTheNewestKept) {
    TempDirectory directory;
    // The cache directory does not exist yet, so the first record_failed has to create it.
    auto record = directory / "cache" / "ardovane-failed-versions";
    EXPECT_FALSE(failed_version(record, version("3.4.2"))) << "no record yet";
    record_failed(record, version("3.4.2"), FailureKind::final_failure, "its trial start: it ended by signal 11");
    // A second failure of a version that is already final changes nothing: the cause found below
    // is still the first one, not "again".
    record_failed(record, version("3.4.2"), FailureKind::final_failure, "again");
    auto failed = failed_version(record, version("3.4.2"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, FailureKind::final_failure);
    EXPECT_EQ(failed->cause, "its trial start: it ended by signal 11");
    // With value_or(0) a missing time becomes a difference of more than a billion seconds, which
    // fails the check instead of throwing.
    EXPECT_NEAR(static_cast<double>(failed->time.value_or(0)), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_FALSE(failed_version(record, version("3.4.3"))) << "a newer version is tried";
    // Adds 3.4.3 to 3.4.22, which together with 3.4.2 makes 21 versions. The oldest drop out:
    // 3.4.6 is gone while 3.4.7 is still there, so the newest 16 are kept.
    for (int patch = 3; patch < 3 + 20; ++patch)
        record_failed(record, version(("3.4." + std::to_string(patch)).c_str()), FailureKind::transient, "");
    EXPECT_FALSE(failed_version(record, version("3.4.6")));
    EXPECT_TRUE(failed_version(record, version("3.4.7")));
    EXPECT_TRUE(failed_version(record, version("3.4.22")));
    // Only the record itself: no temporary file left beside it.
    EXPECT_EQ(testing::directory_entries(directory / "cache").size(), 1u);
}

// A transient failure holds its version back for a day, then lets it be
// tried once more; any second failure, a crash, a failing status is final.
TEST(FailedVersions, TransientFailuresAreTriedOnceMoreAfterADay) {
    constexpr long long day = 24 * 60 * 60;
    constexpr long long start = 1800000000; // 2027-01-15 08:00:00 UTC
    struct Failure {
        const char* version;
        bool transient;
        const char* cause;
        long long time;
    };
    // A case starts from old_record, applies its failures in order and then asks at the time now.
    // Since the times are given and not taken from the clock, the edge of the day can be hit
    // exactly: at start + 86399 the version is still held back, at start + 86400 it may be tried.
    struct HoldCase {
        const char* name;
        const char* old_record; // written as it is before the failures
        std::vector<Failure> failures;
        long long now;
        // The complete message, or nullopt when 3.5.0 may be tried. The version has to match as a
        // whole field: lines for 3.5.0-beta.1 or 3.5.01 say nothing about 3.5.0. A line that lacks
        // its kind or its time is read as final, so an incomplete record holds a version back
        // rather than letting it through.
        std::optional<std::string> held_back; // for 3.5.0
    } cases[] = {
        {"a line of an older loader: final",
         "3.5.0\n",
         {},
         start,
         "version 3.5.0 failed on this machine before and is not taken again"},
        {"a crash: final, with its cause",
         "",
         {{"3.5.0", false, "its first run: ended by signal 11 before it reached the launcher", start}},
         start + 30 * day,
         "version 3.5.0 failed on this machine before and is not taken again (its first run: ended by signal 11 "
         "before it reached the launcher)"},
        {"out of time: held back for the day",
         "",
         {{"3.5.0", true, "its trial start: it did not finish within 30 s", start}},
         start + day - 1,
         "version 3.5.0 is held back until 2027-01-16 08:00:00 UTC after a transient failure on this machine (its "
         "trial start: it did not finish within 30 s)"},
        {"out of time: a day later tried once more", "", {{"3.5.0", true, "late", start}}, start + day, std::nullopt},
        {"transient, retried after 24 h, then transient again: final",
         "",
         {{"3.5.0", true, "first", start}, {"3.5.0", true, "second", start + day + 60}},
         start + 10 * day,
         "version 3.5.0 failed on this machine before and is not taken again (second)"},
        {"transient, then a crash: final",
         "",
         {{"3.5.0", true, "first", start}, {"3.5.0", false, "crash", start + day}},
         start + 10 * day,
         "version 3.5.0 failed on this machine before and is not taken again (crash)"},
        {"final, then transient: stays final with its first cause",
         "",
         {{"3.5.0", false, "crash", start}, {"3.5.0", true, "late", start + 1}},
         start + 10 * day,
         "version 3.5.0 failed on this machine before and is not taken again (crash)"},
        {"another version that begins with the same text",
         "",
         {{"3.5.0-beta.1", false, "crash", start}, {"3.5.01", false, "crash", start}},
         start,
         std::nullopt},
        {"a transient line without its time: final",
         "3.5.0 transient\n",
         {},
         start,
         "version 3.5.0 failed on this machine before and is not taken again"},
    };
    for (const auto& test : cases) {
        TempDirectory directory;
        auto record = directory / "ardovane-failed-versions";
        // An empty old_record makes an empty file, which has to behave like a record without
        // failures.
        write_file(record, test.old_record);
        // record_failed_version takes plain C strings and returns 0 on success, and
        // failure_hold_reason reads what it wrote. The two have to agree on the line format, and
        // the rule for a second failure shows only in what the reader finds afterwards.
        for (const Failure& failure : test.failures)
            ASSERT_EQ(
                record_failed_version(record.c_str(), failure.version, failure.transient, failure.cause, failure.time),
                0)
                << test.name;
        EXPECT_EQ(failure_hold_reason(record, version("3.5.0"), test.now), test.held_back) << test.name;
    }
}

} // namespace
} // namespace ardovane::updater
