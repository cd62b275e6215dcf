/*
 * Checks how the outcome of an update attempt is kept and passed on. record_field_report stores an
 * event, the offered version and a reason as one line of text, read_field_report turns that line
 * back into a FieldReport, and check_url appends it to the address of a check as query parameters.
 * The file holds one outcome at a time, so a later one replaces an earlier one, and a removal
 * names the outcome it means. The last two tests look at the write itself, with rival writers and
 * with the leftovers of killed ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "release/check.hpp"
#include "release/field_report.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

TEST(FieldReport, EachOutcomeBecomesTheQueryOfTheCheck) {
    const std::string stored = update_endpoint("https://updates.example.org");
    // An absent report leaves the address without a query, and an empty reason drops the reason
    // parameter. The + of 3.5.0-rc.1+7 has to arrive as %2B, since a bare + in a query is commonly
    // read as a space.
    const struct {
        std::optional<FieldReport> report;
        std::string url;
    } cases[] = {
        {std::nullopt, "https://updates.example.org/update/linux/3.4.1"},
        {FieldReport{"installed", "3.4.2", ""},
         "https://updates.example.org/update/linux/3.4.1?event=installed&offered=3.4.2"},
        {FieldReport{"trial-failed", "3.4.2", signal_reason(SIGSEGV)},
         "https://updates.example.org/update/linux/3.4.1?event=trial-failed&offered=3.4.2&reason=SIGSEGV"},
        {FieldReport{"rolled-back", "3.5.0-rc.1+7", status_reason(127)},
         "https://updates.example.org/update/linux/3.4.1?event=rolled-back&offered=3.5.0-rc.1%2B7&reason=status-127"},
        {FieldReport{"refused", "3.4.2", "budget"},
         "https://updates.example.org/update/linux/3.4.1?event=refused&offered=3.4.2&reason=budget"},
        {FieldReport{"jar-refused", "3.4.1", "older"},
         "https://updates.example.org/update/linux/3.4.1?event=jar-refused&offered=3.4.1&reason=older"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(check_url(stored, *parse_version("3.4.1"), test.report), test.url) << test.url;
    // An endpoint with a query of its own keeps it.
    EXPECT_EQ(check_url("https://h/update/%7B%7Bcurrent_version%7D%7D?channel=beta", *parse_version("3.4.1"),
                        FieldReport{"refused", "3.4.2", "space"}),
              "https://h/update/3.4.1?channel=beta&event=refused&offered=3.4.2&reason=space");
    EXPECT_EQ(signal_reason(SIGKILL), "SIGKILL");
}

TEST(FieldReport, OnlyTheClosedSetIsKeptAndOnlyTheNewest) {
    TempDirectory directory;
    auto file = directory / "ardovane-field-report";
    EXPECT_FALSE(read_field_report(file));

    record_field_report(file, {"trial-failed", "3.4.2", "SIGSEGV"});
    // The second record replaces the first instead of being appended, so the file stays one line.
    record_field_report(file, {"refused", "3.4.3", "signature"});
    EXPECT_EQ(read_file(file), "refused 3.4.3 signature\n");
    EXPECT_EQ(read_field_report(file), (FieldReport{"refused", "3.4.3", "signature"}));

    // Outside the set nothing is written: the newest known outcome stays.
    const FieldReport unknown[] = {
        {"installed", "3.4.2", "SIGSEGV"},    {"trial-failed", "3.4.2", "no-page"},
        {"trial-failed", "3.4.2", ""},        {"refused", "3.4.2", "size"},
        {"jar-refused", "3.4.2", "budget"},   {"crashed", "3.4.2", "timeout"},
        {"installed", "latest", ""},          {"installed", "v3.4.2", ""},
        {"refused", "3.4.2", "/home/player"}, {"trial-failed", "3.4.2", "status-1000"},
    };
    // A reason counts only beside its own event: budget goes with refused but not with
    // jar-refused, and installed takes none at all. The offered version has to be a plain version,
    // without a leading v. The record call must drop these reports and leave the stored line as it
    // is.
    for (const FieldReport& report : unknown) {
        EXPECT_FALSE(known_field_report(report)) << report.event << " " << report.offered << " " << report.reason;
        record_field_report(file, report);
    }
    EXPECT_EQ(read_file(file), "refused 3.4.3 signature\n");

    // Sent: removed, unless a newer outcome took its place meanwhile.
    remove_field_report(file, {"trial-failed", "3.4.2", "SIGSEGV"});
    // Removal compares the whole report. Refused 3.4.3 is stored, so a request to remove
    // trial-failed 3.4.2 leaves it alone; otherwise an outcome recorded while the previous one was
    // being sent would be lost unsent.
    EXPECT_TRUE(read_field_report(file));
    remove_field_report(file, {"refused", "3.4.3", "signature"});
    EXPECT_FALSE(std::filesystem::exists(file));

    // What is no line of the set is not read (nor sent).
    for (const char* text : {"installed 3.4.2 -\nmore\n", "refused 3.4.2\n", "installed 3.4.2 - extra\n", ""}) {
        write_file(file, text);
        EXPECT_FALSE(read_field_report(file)) << text;
    }
    write_file(file, "installed 3.4.2 -\n");
    // An empty reason is stored as - so that the line keeps its three fields, and reading turns it
    // back into an empty string.
    EXPECT_EQ(read_field_report(file), (FieldReport{"installed", "3.4.2", ""}));
}

// A loader and the watch of another start may write at once: whoever reads
// the file meanwhile finds one writer's line whole (lines of different
// lengths written into one shared file would tear), and no temporary file is
// left behind.
TEST(FieldReport, TwoWritersAtOnceLeaveOneWholeLine) {
    TempDirectory directory;
    auto file = directory / "ardovane-field-report";
    const FieldReport reports[] = {{"installed", "3.4.2", ""}, {"rolled-back", "3.4.2", "deadline"}};
    // Set to the number of writers before the first thread starts. If the threads counted
    // themselves in, the loop below could see 0 at its first look and end without reading.
    std::atomic<int> running = 2;
    std::vector<std::thread> writers;
    for (const FieldReport& report : reports)
        writers.emplace_back([&file, &running, report] {
            for (int round = 0; round < 500; ++round)
                record_field_report(file, report);
            --running;
        });
    int torn = 0;
    // The file is absent until the first write is complete, which is no error. Nothing here
    // removes it afterwards, so a file that exists but does not read as a report counts as torn.
    while (running > 0)
        if (std::filesystem::exists(file) && !read_field_report(file))
            ++torn;
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(torn, 0);
    auto kept = read_field_report(file);
    ASSERT_TRUE(kept);
    // Which writer comes last depends on scheduling, so either line is right.
    EXPECT_TRUE(*kept == reports[0] || *kept == reports[1]);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

// What a writer killed before its rename left is removed by the next write,
// once it is a minute old; another writer's file at work is not touched.
TEST(FieldReport, AWriteRemovesTheTemporariesOfKilledWriters) {
    TempDirectory directory;
    auto file = directory / "ardovane-field-report";
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const char* name : {"ardovane-field-report.a1B2c3", "ardovane-field-report.new"}) {
        write_file(directory / name, "installed 3.4.2 -\n");
        std::filesystem::last_write_time(directory / name, old);
    }
    // Just written, so its age is near zero and it must stay, although its name has the same shape
    // as the first leftover.
    write_file(directory / "ardovane-field-report.d4E5f6", "being written");
    write_file(directory / "other-file.a1B2c3", "not ours");
    // Old enough to go, but with another name in front: a clean-up that looked at age or suffix
    // alone would delete it.
    std::filesystem::last_write_time(directory / "other-file.a1B2c3", old);

    record_field_report(file, {"refused", "3.4.3", "space"});

    EXPECT_EQ(read_field_report(file), (FieldReport{"refused", "3.4.3", "space"}));
    EXPECT_FALSE(std::filesystem::exists(directory / "ardovane-field-report.a1B2c3"));
    EXPECT_FALSE(std::filesystem::exists(directory / "ardovane-field-report.new"));
    EXPECT_TRUE(std::filesystem::exists(directory / "ardovane-field-report.d4E5f6"));
    EXPECT_TRUE(std::filesystem::exists(directory / "other-file.a1B2c3"));
}

} // namespace
} // namespace ardovane::updater
