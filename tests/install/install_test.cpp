#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "blocks/block_index.hpp"
#include "install/install.hpp"
#include "install/work_directory.hpp"
#include "os/relaunch_watch.hpp"
#include "updater/fixtures.hpp"
#include "updater/tls_server.hpp"

namespace ardovane::updater {
namespace {

using namespace std::chrono_literals;
using testing::directory_entries;
using testing::elf_program;
using testing::file_mode;
using testing::local_pki;
using testing::make_package;
using testing::PackageEntry;
using testing::random_bytes;
using testing::read_file;
using testing::Reply;
using testing::Request;
using testing::SigningKey;
using testing::TempDirectory;
using testing::TlsServer;
using testing::write_file;

const std::string old_program = elf_program("3.4.1", std::string(40000, 'o'));
// The offered version, then incompressible bytes, so that the package spans
// several chunks of the download.
const std::string new_program = elf_program("3.5.0", random_bytes(100000, 7));

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* previous = std::getenv(name))
            previous_ = previous;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~ScopedEnvironment() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

struct Recorded {
    std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    std::vector<unsigned> percents;
    std::vector<std::pair<std::string, std::string>> steps;
};

class UpdateInstall : public ::testing::Test {
protected:
    UpdateInstall()
        : server(local_pki("server.pem"), local_pki("server.key")), key(directory / "key"),
          temporary(directory / "tmp"), cache(directory / "cache"), program(directory / "bin" / "Ardovane.AppImage"),
          tmpdir("TMPDIR", temporary.string()), cache_home("XDG_CACHE_HOME", cache.string()) {
        std::filesystem::create_directories(temporary);
        std::filesystem::create_directories(cache);
        write_file(program, old_program, 0700);
    }

    // Serves `package` (signed with `key`) and returns the record a check
    // would have made for it.
    UpdateRecord offer(const std::string& package, bool legacy = false, Reply reply = {}) {
        write_file(directory / "package.tar.gz", package);
        reply.body = package;
        server.route("/package.tar.gz", reply);
        UpdateRecord record;
        record.should_update = true;
        record.version = *parse_version("3.5.0");
        record.download_url = server.origin() + "/package.tar.gz";
        record.signature = key.sign(directory / "package.tar.gz", legacy);
        record.current = *parse_version("3.4.1");
        record.program_file = program;
        return record;
    }

    InstallSettings settings(std::uint64_t max_bytes = 1ULL << 30) {
        return InstallSettings{
            .appimage = program,
            .keys = key.public_key_text(),
            .max_package_bytes = max_bytes,
            .certificates = {local_pki("ca.pem"), std::string(default_certificate_directory)},
            .download_limits = default_download_limits,
            .trial = false,
        };
    }

    // "ERROR" was the last status, with exactly this text.
    static void expect_error(const Recorded& recorded, const std::string& text, const std::string& name = "") {
        ASSERT_FALSE(recorded.statuses.empty()) << name;
        EXPECT_EQ(recorded.statuses.back().first, "ERROR") << name;
        EXPECT_EQ(recorded.statuses.back().second.value_or(""), text) << name;
    }

    Recorded install(const UpdateRecord& record, const InstallSettings& install_settings) {
        Recorded recorded;
        install_update(record, install_settings,
                       InstallEvents{
                           .status =
                               [&](std::string_view status, std::optional<std::string> error) {
                                   recorded.statuses.emplace_back(std::string(status), std::move(error));
                               },
                           .progress =
                               [&](std::size_t length, std::optional<std::uint64_t> content_length) {
                                   recorded.chunks.emplace_back(length, content_length);
                               },
                           .percent = [&](unsigned percent) { recorded.percents.push_back(percent); },
                           .observer =
                               [&](std::string_view step, std::string_view detail) {
                                   recorded.steps.emplace_back(std::string(step), std::string(detail));
                               },
                       });
        return recorded;
    }

    // No work directory and no rollback copy remain anywhere.
    void expect_nothing_left() {
        for (const auto& parent : {temporary, cache, program.parent_path()}) {
            for (const auto& entry : directory_entries(parent)) {
                EXPECT_FALSE(entry.filename().string().starts_with(work_directory_prefix)) << entry;
                EXPECT_NE(entry.filename(), backup_name) << entry;
            }
        }
    }

    void expect_unchanged() {
        EXPECT_EQ(read_file(program), old_program);
        EXPECT_EQ(file_mode(program), 0700u);
        expect_nothing_left();
    }

    static std::vector<PackageEntry> usual_entries(mode_t mode = 0755) {
        return {{"docs/", "", 0755},
                {"docs/notes.txt", "release notes\n", 0644},
                {"Ardovane.AppImage", new_program, mode},
                {"later.AppImage", "not this one", 0755}};
    }

    TempDirectory directory;
    TlsServer server;
    SigningKey key;
    std::filesystem::path temporary;
    std::filesystem::path cache;
    std::filesystem::path program;
    ScopedEnvironment tmpdir;
    ScopedEnvironment cache_home;
};

TEST_F(UpdateInstall, InstallsTheAppImageEntryWithItsMode) {
    for (bool legacy : {false, true}) {
        write_file(program, old_program, 0700);
        std::string package = make_package(directory.path(), usual_entries(legacy ? 0751 : 0755));
        Recorded recorded = install(offer(package, legacy), settings());
        ASSERT_EQ(recorded.statuses.size(), 2u);
        EXPECT_EQ(recorded.statuses.front().first, "PENDING");
        EXPECT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
        EXPECT_FALSE(recorded.statuses.back().second);
        EXPECT_EQ(read_file(program), new_program);
        EXPECT_EQ(file_mode(program), legacy ? 0751u : 0755u);
        expect_nothing_left();

        std::uint64_t total = 0;
        EXPECT_GE(recorded.chunks.size(), 7u); // 100 KB in pieces of at most 16 KiB
        for (const auto& [length, content_length] : recorded.chunks) {
            EXPECT_GT(length, 0u);
            EXPECT_LE(length, 16384u);
            EXPECT_EQ(content_length, package.size());
            total += length;
        }
        EXPECT_EQ(total, package.size());
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headers["accept"], "application/octet-stream");
    EXPECT_EQ(requests.back().headers["user-agent"], "ArdovaneUpdater/3.4.1");
}

TEST_F(UpdateInstall, UnknownLengthIsReportedAsNull) {
    std::string package = make_package(directory.path(), usual_entries());
    Recorded recorded = install(offer(package, false, Reply{.chunked = true}), settings());
    EXPECT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
    ASSERT_FALSE(recorded.chunks.empty());
    for (const auto& chunk : recorded.chunks)
        EXPECT_FALSE(chunk.second);
}

struct PackageCase {
    const char* name;
    std::vector<PackageEntry> entries;
    bool gzip;
    const char* error_part;
};

TEST_F(UpdateInstall, PackagesWithoutAUsableAppImageChangeNothing) {
    const PackageCase cases[] = {
        {"no AppImage entry",
         {{"docs/", "", 0755}, {"Ardovane.appimage", new_program, 0755}, {".AppImage", "x", 0755}},
         true,
         "holds no file with the extension AppImage"},
        {"directory named like the AppImage",
         {{"Ardovane.AppImage/", "", 0755}, {"x/Ardovane.AppImage", new_program, 0755}},
         true,
         "is a directory"},
        {"not gzip", usual_entries(), false, "not a gzip stream"},
    };
    for (const PackageCase& test : cases) {
        std::string package = make_package(directory.path(), test.entries, test.gzip);
        Recorded recorded = install(offer(package), settings());
        ASSERT_EQ(recorded.statuses.back().first, "ERROR") << test.name;
        const std::string& error = *recorded.statuses.back().second;
        EXPECT_TRUE(error.starts_with("failed to extract the AppImage from the update package: "))
            << test.name << ": " << error;
        EXPECT_NE(error.find(test.error_part), std::string::npos) << test.name << ": " << error;
        expect_unchanged();
    }
    // Bytes that are no archive at all.
    Recorded recorded = install(offer(std::string(5000, 'z')), settings());
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_TRUE(recorded.statuses.back().second->starts_with("failed to extract")) << *recorded.statuses.back().second;
    expect_unchanged();
}

TEST_F(UpdateInstall, AppImageInASubdirectoryCounts) {
    std::string package =
        make_package(directory.path(), {{"bin/", "", 0755}, {"bin/Ardovane.AppImage", new_program, 0700}});
    Recorded recorded = install(offer(package), settings());
    EXPECT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(file_mode(program), 0700u);
}

TEST_F(UpdateInstall, PackageOverTheCapChangesNothing) {
    std::string package = make_package(directory.path(), usual_entries());
    for (bool announced : {true, false}) {
        Recorded recorded = install(offer(package, false, Reply{.chunked = !announced}), settings(package.size() - 1));
        ASSERT_EQ(recorded.statuses.back().first, "ERROR");
        EXPECT_EQ(*recorded.statuses.back().second, "the update package is larger than the limit of " +
                                                        std::to_string(package.size() - 1) +
                                                        " bytes; nothing was changed");
        if (announced) {
            EXPECT_TRUE(recorded.chunks.empty()); // refused before the body
        }
        expect_unchanged();
    }
    // Exactly at the cap is fine.
    Recorded recorded = install(offer(package), settings(package.size()));
    EXPECT_EQ(recorded.statuses.back().first, "DONE");
}

// The length the signature names (size:) is the package's cap: a server
// that sends more, announced or not, is cut off at the signed length.
TEST_F(UpdateInstall, TheSignedLengthCapsThePackage) {
    std::string package = make_package(directory.path(), usual_entries());
    std::string signed_length = std::to_string(package.size() - 1);
    for (bool announced : {true, false}) {
        UpdateRecord record = offer(package, false, Reply{.chunked = !announced});
        record.signature = key.sign(directory / "package.tar.gz", false,
                                    "timestamp:0\tfile:package.tar.gz\tversion:3.5.0\tsize:" + signed_length);
        Recorded recorded = install(record, settings());
        expect_error(recorded,
                     "the update package is larger than the limit of " + signed_length + " bytes; nothing was changed",
                     announced ? "announced" : "chunked");
        expect_unchanged();
    }
    UpdateRecord record = offer(package);
    record.signature =
        key.sign(directory / "package.tar.gz", false,
                 "timestamp:0\tfile:package.tar.gz\tversion:3.5.0\tsize:" + std::to_string(package.size()));
    EXPECT_EQ(install(record, settings()).statuses.back().first, "DONE");
}

TEST_F(UpdateInstall, SignatureFailuresChangeNothing) {
    std::string package = make_package(directory.path(), usual_entries());
    SigningKey other(directory / "other");

    UpdateRecord record = offer(package);
    InstallSettings other_key = settings();
    other_key.keys = other.public_key_text();
    Recorded recorded = install(record, other_key);
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_TRUE(recorded.statuses.back().second->starts_with("Verify signature error: "))
        << *recorded.statuses.back().second;
    EXPECT_NE(recorded.statuses.back().second->find("does not match the public key"), std::string::npos);
    expect_unchanged();

    // Changed after signing.
    server.route("/package.tar.gz", Reply{.body = package + "tail"});
    recorded = install(record, settings());
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_TRUE(recorded.statuses.back().second->starts_with("Verify signature error: "))
        << *recorded.statuses.back().second;
    expect_unchanged();

    record = offer(package);
    record.signature = "%%%";
    recorded = install(record, settings());
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_TRUE(recorded.statuses.back().second->starts_with("Signature decoding error: "));
}

// The trusted comment is covered by the signature: a package signed for
// another release is refused whatever the release document says.
TEST_F(UpdateInstall, TrustedCommentMustNameTheOfferedVersionAndFile) {
    std::string package = make_package(directory.path(), usual_entries());
    struct Case {
        std::string comment;
        std::string error; // empty: installs
    } cases[] = {
        {"timestamp:0\tfile:package.tar.gz\tversion:3.4.9",
         "the package is signed for version 3.4.9, but version 3.5.0 is offered; nothing was changed"},
        {"timestamp:0\tfile:Ardovane_Loader-3.4.9-x86_64.AppImage.tar.gz\tversion:3.5.0",
         "the package is signed as the file Ardovane_Loader-3.4.9-x86_64.AppImage.tar.gz, but is offered as "
         "package.tar.gz; nothing was changed"},
        {"timestamp:0\tfile:package.tar.gz\tversion:3.5.0", ""},
    };
    auto package_requests = [&] {
        auto requests = server.requests();
        return std::ranges::count_if(requests,
                                     [](const Request& request) { return request.target == "/package.tar.gz"; });
    };
    for (const auto& test : cases) {
        UpdateRecord record = offer(package);
        record.signature = key.sign(directory / "package.tar.gz", false, test.comment);
        auto requests_before = package_requests();
        Recorded recorded = install(record, settings());
        // The signature's fields are known before the download: a refusal
        // costs no byte of the package.
        EXPECT_EQ(package_requests() - requests_before, test.error.empty() ? 1 : 0) << test.comment;
        if (test.error.empty()) {
            EXPECT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
            EXPECT_EQ(read_file(program), new_program);
        } else {
            expect_error(recorded, test.error, test.comment);
            expect_unchanged();
        }
    }
}

// Asked for as the file itself: a server that compresses it anyway (a small
// body that would inflate in the loader) is refused.
TEST_F(UpdateInstall, ThePackageComesAsTheFileItselfOnly) {
    std::string package = make_package(directory.path(), usual_entries());
    Recorded recorded = install(offer(package, false, Reply{.gzip = true}), settings());
    expect_error(recorded, "the update package came with Content-Encoding 'gzip', but only the file itself is taken; "
                           "nothing was changed");
    expect_unchanged();
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headers["accept-encoding"], "identity");
}

TEST_F(UpdateInstall, EarlyFailures) {
    std::string package = make_package(directory.path(), usual_entries());
    UpdateRecord record = offer(package);

    InstallSettings no_appimage = settings();
    no_appimage.appimage.reset();
    std::size_t requests_before = server.requests().size();
    Recorded recorded = install(record, no_appimage);
    ASSERT_EQ(recorded.statuses.size(), 2u);
    EXPECT_EQ(recorded.statuses[0].first, "PENDING");
    EXPECT_EQ(recorded.statuses[1].first, "ERROR");
    EXPECT_EQ(recorded.statuses[1].second,
              "Cannot run updater on this Linux package. Currently only an AppImage can be updated.");
    EXPECT_EQ(server.requests().size(), requests_before); // nothing downloaded

    record.download_url = server.origin() + "/missing.tar.gz";
    record.signature = key.sign(directory / "package.tar.gz", false, "timestamp:0\tfile:missing.tar.gz");
    recorded = install(record, settings());
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_NE(recorded.statuses.back().second->find("Download request failed with status: 404 Not Found"),
              std::string::npos)
        << *recorded.statuses.back().second;
    expect_unchanged();
}

TEST_F(UpdateInstall, OnlyHttpsPackageAddressesAreDownloaded) {
    std::string package = make_package(directory.path(), usual_entries());
    UpdateRecord record = offer(package);
    std::size_t requests_before = server.requests().size();
    // The plain address reaches the same server, which would answer it.
    for (const std::string& url :
         {server.plain_origin() + "/package.tar.gz", std::string("ftp://localhost/package.tar.gz"),
          "file://" + (directory / "package.tar.gz").string(), std::string("localhost/package.tar.gz")}) {
        record.download_url = url;
        Recorded recorded = install(record, settings());
        expect_error(recorded,
                     "refused the update package address '" + url + "': an update is downloaded over HTTPS only", url);
        EXPECT_TRUE(recorded.chunks.empty()) << url;
        expect_unchanged();
    }
    EXPECT_EQ(server.requests().size(), requests_before);
}

TEST_F(UpdateInstall, SlowDownloadsEndAtTheirLimits) {
    std::string package = make_package(directory.path(), usual_entries());
    std::string url = server.origin() + "/package.tar.gz";
    struct SlowCase {
        const char* name;
        TransferLimits limits;
        Reply reply;
        std::string error;
        MinimumSpeed speed = {};
        std::chrono::milliseconds budget = default_install_budget;
    };
    // Every body would arrive whole after a few seconds.
    const SlowCase cases[] = {
        {"4000 bytes a second, fewer than 8192 a second asked for",
         {.total = 60s, .window = 1s, .window_bytes = 8192},
         Reply{.pause = 250ms, .piece = 1000},
         "the transfer of '" + url + "' stalled: fewer than 8192 bytes arrived in 1 s"},
        {"steady, but past the total limit",
         {.total = 1500ms},
         Reply{.pause = 100ms, .piece = 4000},
         "the transfer of '" + url + "' did not end within 1500 ms"},
        {"4000 bytes a second, under the minimum speed of every transfer",
         {.total = 60s},
         Reply{.pause = 250ms, .piece = 1000},
         "the transfer of '" + url + "' stalled: fewer than 8000 bytes arrived in 1 s",
         MinimumSpeed{.bytes_per_second = 8000, .time = 1s}},
        {"steady, but past the whole install's budget",
         {.total = 60s},
         Reply{.pause = 100ms, .piece = 4000},
         "the update did not end within its budget of 1500 ms; nothing was changed",
         {},
         1500ms},
    };
    for (const SlowCase& test : cases) {
        InstallSettings limited = settings();
        limited.download_limits = test.limits;
        limited.minimum_speed = test.speed;
        limited.budget = test.budget;
        Recorded recorded = install(offer(package, false, test.reply), limited);
        expect_error(recorded, test.error, test.name);
        EXPECT_FALSE(recorded.chunks.empty()) << test.name; // it had begun
        expect_unchanged();
    }
}

TEST_F(UpdateInstall, UnrunnableProgramsChangeNothing) {
    struct ProgramCase {
        const char* name;
        std::string content;
        mode_t mode;
        const char* reason;
    };
    const ProgramCase cases[] = {
        {"empty", "", 0755, "is empty"},
        {"a script", "#!/bin/sh\necho new\n", 0755, "is no ELF program"},
        {"without execute bits", new_program, 0644, "is not executable by its owner (mode 0644)"},
        {"executable by others only", new_program, 0055, "is not executable by its owner (mode 0055)"},
    };
    for (const ProgramCase& test : cases) {
        std::string package = make_package(directory.path(), {{"Ardovane.AppImage", test.content, test.mode}});
        Recorded recorded = install(offer(package), settings());
        expect_error(recorded,
                     "the AppImage in the update package " + std::string(test.reason) + "; nothing was changed",
                     test.name);
        expect_unchanged();
    }
}

TEST_F(UpdateInstall, TheNewProgramMustCarryTheOfferedVersionNewerThanTheRunningOneUnlessWithdrawn) {
    struct VersionCase {
        const char* name;
        std::optional<std::string_view> carried;
        const char* offered;
        const char* reason;      // nullptr: installed
        bool withdrawal = false; // offered by a signed withdrawal of the running version
    };
    const VersionCase cases[] = {
        {"none, as from other tools", std::nullopt, "3.5.0", nullptr},
        {"the offered one", "3.5.0", "3.5.0", nullptr},
        {"older than the running one", "3.4.0", "3.5.0",
         "carries version 3.4.0, but the release document offers 3.5.0"},
        {"the running one", "3.4.1", "3.5.0", "carries version 3.4.1, but the release document offers 3.5.0"},
        {"another newer one", "3.6.0", "3.5.0", "carries version 3.6.0, but the release document offers 3.5.0"},
        {"build identifiers differ", "3.5.0+2", "3.5.0+1",
         "carries version 3.5.0+2, but the release document offers 3.5.0+1"},
        {"no semantic version", "3.5", "3.5.0", "carries version 3.5, but the release document offers 3.5.0"},
        {"offered, but not newer", "3.4.1", "3.4.1",
         "carries version 3.4.1, which is not newer than the running version 3.4.1"},
        {"offered older, without a withdrawal", "3.4.0", "3.4.0",
         "carries version 3.4.0, which is not newer than the running version 3.4.1"},
        {"offered older by a withdrawal", "3.4.0", "3.4.0", nullptr, true},
        {"a withdrawal, but another older one", "3.3.0", "3.4.0",
         "carries version 3.3.0, but the release document offers 3.4.0", true},
    };
    for (const VersionCase& test : cases) {
        write_file(program, old_program, 0700);
        std::string carrying = elf_program(test.carried, "new image");
        std::string package = make_package(directory.path(), {{"Ardovane.AppImage", carrying, 0755}});
        UpdateRecord record = offer(package);
        record.version = *parse_version(test.offered);
        record.withdrawal = test.withdrawal;
        Recorded recorded = install(record, settings());
        if (!test.reason) {
            EXPECT_EQ(recorded.statuses.back().first, "DONE")
                << test.name << ": " << recorded.statuses.back().second.value_or("");
            EXPECT_EQ(read_file(program), carrying) << test.name;
            expect_nothing_left();
            continue;
        }
        expect_error(recorded,
                     "the AppImage in the update package " + std::string(test.reason) + "; nothing was changed",
                     test.name);
        expect_unchanged();
    }
}

// Sets a path's access and change times back by `age`, without following a
// link.
void age_path(const std::filesystem::path& path, std::chrono::seconds age) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Two loaders install at once: the second waits for the first one's lock,
// finds the program it started from replaced, and installs nothing; the
// previous program the first one kept is the one it replaced. A later
// install that finds the file carrying another version than the running
// one does the same.
TEST_F(UpdateInstall, OneInstallAtATime) {
    const ExpectedVersions versions{.offered = *parse_version("3.5.0"), .running = *parse_version("3.4.1")};
    std::promise<void> writing, go_on;
    auto released = go_on.get_future().share();
    ProgramWriter first = [&](const std::filesystem::path& target) -> std::expected<void, std::string> {
        writing.set_value();
        released.wait();
        write_file(target, new_program, 0755);
        return {};
    };
    std::atomic<int> later_writes{0};
    ProgramWriter later = [&](const std::filesystem::path& target) -> std::expected<void, std::string> {
        ++later_writes;
        write_file(target, new_program, 0755);
        return {};
    };
    NewProgramSteps keep{.keep_previous = true, .version = "3.5.0", .failed_record = directory / "failed"};
    std::expected<void, std::string> first_result, second_result;
    std::thread one([&] { first_result = install_program(first, program, versions, {}, keep); });
    writing.get_future().wait();
    std::thread two([&] { second_result = install_program(later, program, versions); });
    std::this_thread::sleep_for(300ms); // the second one waits for the lock
    go_on.set_value();
    one.join();
    two.join();
    auto third_result = install_program(later, program, versions);

    ASSERT_TRUE(first_result) << first_result.error();
    EXPECT_EQ(read_file(program), new_program);
    for (const auto& refused : {second_result, third_result}) {
        ASSERT_FALSE(refused);
        EXPECT_TRUE(is_program_changed_refusal(refused.error())) << refused.error();
        EXPECT_NE(refused.error().find("nothing was changed"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(later_writes, 0);
    auto kept = os::take_previous_program();
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_file(kept->previous), old_program);
    ::close(kept->lock);
    std::filesystem::remove_all(std::filesystem::path(kept->previous).parent_path());
    expect_nothing_left();
}

TEST_F(UpdateInstall, WorkDirectoriesOfEarlierInstallsNobodyHoldsAreRemoved) {
    const auto two_hours = std::chrono::seconds(2 * 3600);
    write_file(directory / "outside" / "kept.txt", "outside");
    // name | what | aged | removed
    struct Leftover {
        std::filesystem::path path;
        const char* kind; // "directory", "link", "file"
        bool aged;
        bool removed;
    };
    const Leftover leftovers[] = {
        {temporary / "ardovane-update-Old123", "directory", true, true},
        {cache / "ardovane-update-Cac123", "directory", true, true},
        {temporary / "ardovane-update-New123", "directory", false, false},
        // Held by a loader that still uses it (an install, a previous
        // program kept until the new one proves itself), however old.
        {temporary / "ardovane-update-Hld123", "held", true, false},
        {temporary / "ardovane-update-Lnk123", "link", true, false},
        {temporary / "ardovane-update-Fil123", "file", true, false},
        {temporary / "ardovane-update-toolong", "directory", true, false},
        {temporary / "other-Old123", "directory", true, false},
    };
    std::vector<int> holds;
    for (const Leftover& leftover : leftovers) {
        if (std::string_view(leftover.kind) == "held") {
            std::filesystem::create_directory(leftover.path);
            holds.push_back(lock_work_directory(leftover.path, false));
            ASSERT_GE(holds.back(), 0);
        } else if (std::string_view(leftover.kind) == "directory") {
            write_file(leftover.path / "current_app.AppImage", "left by a killed install");
            std::filesystem::create_directory_symlink(directory / "outside", leftover.path / "outside");
        } else if (std::string_view(leftover.kind) == "link") {
            std::filesystem::create_directory_symlink(directory / "outside", leftover.path);
        } else {
            write_file(leftover.path, "a file");
        }
        if (leftover.aged)
            age_path(leftover.path, two_hours);
    }
    // Another user's directory stays, however old.
    std::filesystem::path foreign = temporary / "ardovane-update-Oth123";
    std::filesystem::create_directory(foreign);
    bool foreign_made = chown(foreign.c_str(), 65534, 65534) == 0;
    age_path(foreign, two_hours);

    Recorded recorded = install(offer(make_package(directory.path(), usual_entries())), settings());
    EXPECT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
    for (const Leftover& leftover : leftovers)
        EXPECT_NE(std::filesystem::exists(std::filesystem::symlink_status(leftover.path)), leftover.removed)
            << leftover.path;
    EXPECT_EQ(read_file(directory / "outside" / "kept.txt"), "outside");
    for (int hold : holds)
        close(hold);
    // Once let go, the next sweep (every start does one) takes it.
    remove_stale_work_directories(work_directory_candidates(program));
    EXPECT_FALSE(std::filesystem::exists(temporary / "ardovane-update-Hld123"));
    if (foreign_made) {
        EXPECT_TRUE(std::filesystem::exists(foreign));
    }
}

// Serves `file` for GET with and without a Range header "bytes=a-b", like a
// static file server.
testing::TlsServer::Handler range_server(std::string file) {
    return [file = std::move(file)](const testing::Request& request) {
        auto range = request.headers.find("range");
        if (range == request.headers.end())
            return Reply{.body = file};
        unsigned long long first = 0, last = 0;
        if (std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first ||
            last >= file.size())
            return Reply{.status = 416};
        return Reply{.status = 206,
                     .headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                       std::to_string(file.size())}},
                     .body = file.substr(first, last - first + 1)};
    };
}

// The running program and the offered one share most of their bytes: the
// new one has another version and a changed stretch in the middle.
const std::string shared_tail = random_bytes(1500000, 11);
const std::string running_program = elf_program("3.4.1", shared_tail);
std::string next_program() {
    std::string tail = shared_tail;
    for (std::size_t at = 700000; at < 701000; ++at)
        tail[at] = static_cast<char>(tail[at] ^ 0x5A);
    return elf_program("3.5.0", tail);
}

class BlockUpdate : public UpdateInstall {
protected:
    BlockUpdate() : next(next_program()) { write_file(program, running_program, 0700); }

    // Publishes `next` as the plain AppImage with its block index signed by
    // `signer` with that trusted comment, beside the package, and returns
    // the record that offers both.
    UpdateRecord offer_blocks(const SigningKey& signer,
                              const std::string& comment = "timestamp:0\tfile:next.AppImage.blocks\tversion:3.5.0") {
        UpdateRecord record = offer(make_package(directory.path(), {{"Ardovane.AppImage", next, 0755}}));
        std::string index = write_block_index(
            make_block_index(std::span(reinterpret_cast<const std::uint8_t*>(next.data()), next.size())));
        write_file(directory / "next.AppImage.blocks", index);
        server.route("/next.AppImage.blocks", Reply{.body = index});
        server.route("/next.AppImage", range_server(next));
        record.blocks = BlockOffer{
            .index_url = server.origin() + "/next.AppImage.blocks",
            .index_signature = signer.sign(directory / "next.AppImage.blocks", false, comment),
            .appimage_url = server.origin() + "/next.AppImage",
        };
        return record;
    }

    std::size_t requests_for(const std::string& path, bool ranged) const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.target == path && request.headers.contains("range") == ranged;
        return count;
    }

    std::string next;
};

TEST_F(BlockUpdate, FetchesOnlyTheChangedChunksWithFewRangeRequests) {
    Recorded recorded = install(offer_blocks(key), settings());
    ASSERT_EQ(recorded.statuses.back().first, "DONE") << recorded.statuses.back().second.value_or("");
    EXPECT_EQ(read_file(program), next);
    EXPECT_EQ(file_mode(program), 0755u);
    expect_nothing_left();

    EXPECT_EQ(requests_for("/package.tar.gz", false), 0u);
    EXPECT_EQ(requests_for("/next.AppImage", false), 0u);
    // The version at the head and the changed stretch: two ranges at most.
    std::size_t ranges = requests_for("/next.AppImage", true);
    EXPECT_GE(ranges, 1u);
    EXPECT_LE(ranges, 2u);
    std::uint64_t fetched = 0;
    for (const auto& [length, total] : recorded.chunks)
        fetched += length;
    EXPECT_LT(fetched, next.size() / 2);
    for (const auto& request : server.requests()) {
        if (request.headers.contains("range")) {
            EXPECT_FALSE(request.headers.contains("accept-encoding"))
                << "a range of coded bytes is no range of the file";
        }
    }

    // The share of bytes rises to 100.
    ASSERT_FALSE(recorded.percents.empty());
    EXPECT_TRUE(std::is_sorted(recorded.percents.begin(), recorded.percents.end()));
    EXPECT_EQ(recorded.percents.back(), 100u);
}

// A loader that carries the spare key alone takes the signatures the
// document gives by key id: the block index's, else the package's.
TEST_F(BlockUpdate, ALoaderWithTheSpareAloneUsesTheDocumentsFurtherSignatures) {
    SigningKey spare(directory / "spare");
    const std::string spare_id = key_id_text(*public_key_id(spare.public_key_text()));
    struct Case {
        const char* name;
        bool index_signed, package_signed;
        const char* outcome; // "DONE", or a part of the error
        std::size_t package_fetched;
    };
    const Case cases[] = {
        {"both signed with the spare: by blocks", true, true, "DONE", 0},
        {"only the package: the package", false, true, "DONE", 1},
        {"neither: refused", false, false, "does not match the public key", 0},
    };
    for (const Case& test : cases) {
        write_file(program, running_program, 0700);
        UpdateRecord record = offer_blocks(key);
        if (test.package_signed)
            record.signatures[spare_id] = spare.sign(directory / "package.tar.gz");
        if (test.index_signed)
            record.blocks->index_signatures[spare_id] = spare.sign(
                directory / "next.AppImage.blocks", false, "timestamp:0\tfile:next.AppImage.blocks\tversion:3.5.0");
        std::size_t package_requests_before = requests_for("/package.tar.gz", false);
        InstallSettings spare_only = settings();
        spare_only.keys = spare.public_key_text();
        Recorded recorded = install(record, spare_only);
        const auto& [status, error] = recorded.statuses.back();
        if (std::string_view(test.outcome) == "DONE") {
            EXPECT_EQ(status, "DONE") << test.name << ": " << error.value_or("");
            EXPECT_EQ(read_file(program), next) << test.name;
        } else {
            EXPECT_EQ(status, "ERROR") << test.name;
            EXPECT_NE(error.value_or("").find(test.outcome), std::string::npos) << test.name << ": " << *error;
        }
        EXPECT_EQ(requests_for("/package.tar.gz", false) - package_requests_before, test.package_fetched) << test.name;
    }
}

// Each failure of the update by blocks ends in the package's update, and the
// server is asked for no block before the index has been verified.
TEST_F(BlockUpdate, AnyFailureFallsBackToThePackage) {
    SigningKey stranger(directory / "stranger");
    struct FallbackCase {
        const char* name;
        std::function<UpdateRecord()> arrange;
        bool blocks_requested; // whether a request for blocks may have gone out
        const char* reason;    // part of the text the update by blocks failed with
    };
    const FallbackCase cases[] = {
        {"index missing",
         [this] {
             UpdateRecord record = offer_blocks(key);
             server.route("/next.AppImage.blocks", Reply{.status = 404, .body = "gone"});
             return record;
         },
         false, "answered 404"},
        {"index signed by another key", [&, this] { return offer_blocks(stranger); }, false,
         "does not match the public key"},
        {"index of another version",
         [this] { return offer_blocks(key, "timestamp:0\tfile:next.AppImage.blocks\tversion:3.4.9"); }, false,
         "names version '3.4.9'"},
        {"index signed for another file",
         [this] { return offer_blocks(key, "timestamp:0\tfile:package.tar.gz\tversion:3.5.0"); }, false,
         "names the file 'package.tar.gz'"},
        {"index changed after signing",
         [this] {
             UpdateRecord record = offer_blocks(key);
             server.route("/next.AppImage.blocks", Reply{.body = read_file(directory / "next.AppImage.blocks") + "\n"});
             return record;
         },
         false, "Verify signature error: "},
        {"a block with a wrong hash",
         [this] {
             UpdateRecord record = offer_blocks(key);
             std::string damaged = next;
             damaged[700500] = static_cast<char>(damaged[700500] ^ 1);
             server.route("/next.AppImage", range_server(damaged));
             return record;
         },
         true, "does not match its hash"},
        {"a server that ignores Range",
         [this] {
             UpdateRecord record = offer_blocks(key);
             server.route("/next.AppImage", Reply{.body = next});
             return record;
         },
         true, "status 200 instead of 206"},
        {"plain-HTTP AppImage address",
         [this] {
             UpdateRecord record = offer_blocks(key);
             record.blocks->appimage_url = server.plain_origin() + "/next.AppImage";
             return record;
         },
         false, "not HTTPS"},
    };
    for (const FallbackCase& test : cases) {
        write_file(program, running_program, 0700);
        UpdateRecord record = test.arrange();
        std::size_t block_requests_before = requests_for("/next.AppImage", true);
        Recorded recorded = install(record, settings());
        ASSERT_EQ(recorded.statuses.back().first, "DONE")
            << test.name << ": " << recorded.statuses.back().second.value_or("");
        EXPECT_EQ(read_file(program), next) << test.name;
        expect_nothing_left();
        auto refused = std::find_if(recorded.steps.begin(), recorded.steps.end(),
                                    [](const auto& step) { return step.first == "blocks-refused"; });
        ASSERT_NE(refused, recorded.steps.end()) << test.name;
        EXPECT_NE(refused->second.find(test.reason), std::string::npos) << test.name << ": " << refused->second;
        if (!test.blocks_requested) {
            EXPECT_EQ(requests_for("/next.AppImage", true), block_requests_before) << test.name;
        }
        EXPECT_EQ(requests_for("/package.tar.gz", false), 1u + &test - cases) << test.name;
    }
}

// With the package bad too, nothing changes.
TEST_F(BlockUpdate, BadIndexAndBadPackageChangeNothing) {
    SigningKey stranger(directory / "stranger");
    UpdateRecord record = offer_blocks(stranger);
    record.signature = stranger.sign(directory / "package.tar.gz");
    Recorded recorded = install(record, settings());
    ASSERT_EQ(recorded.statuses.back().first, "ERROR");
    EXPECT_TRUE(recorded.statuses.back().second->starts_with("Verify signature error: "));
    EXPECT_EQ(read_file(program), running_program);
    EXPECT_EQ(file_mode(program), 0700u);
    expect_nothing_left();
}

TEST(WorkDirectory, CandidatesInOrder) {
    ScopedEnvironment tmpdir("TMPDIR", std::nullopt);
    ScopedEnvironment cache("XDG_CACHE_HOME", "relative/cache");
    ScopedEnvironment home("HOME", "/home/player");
    EXPECT_EQ(work_directory_candidates("/opt/app/Ardovane.AppImage"),
              (std::vector<std::filesystem::path>{"/tmp", "/home/player/.cache", "/opt/app"}));
    ScopedEnvironment tmpdir2("TMPDIR", "/var/tmp");
    ScopedEnvironment cache2("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(work_directory_candidates("Ardovane.AppImage"),
              (std::vector<std::filesystem::path>{"/var/tmp", "/xdg/cache", "."}));
}

TEST(WorkDirectory, PrivateAndRandomlyNamed) {
    TempDirectory parent;
    struct stat status {};
    stat(parent.path().c_str(), &status);
    std::filesystem::path made;
    {
        auto work = WorkDirectory::create_in(parent.path(), status.st_dev);
        ASSERT_TRUE(work) << work.error();
        ASSERT_TRUE(*work);
        made = (*work)->path();
        EXPECT_EQ(made.parent_path(), parent.path());
        std::string name = made.filename().string();
        ASSERT_EQ(name.size(), work_directory_prefix.size() + 6);
        EXPECT_TRUE(name.starts_with(work_directory_prefix));
        for (char c : name.substr(work_directory_prefix.size()))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        EXPECT_EQ(file_mode(made), 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(made));

    // On another device: given up and removed.
    auto elsewhere = WorkDirectory::create_in(parent.path(), status.st_dev + 1);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
    EXPECT_TRUE(directory_entries(parent.path()).empty());

    // Candidates in which no directory can be made are passed over.
    ScopedEnvironment missing("TMPDIR", (parent / "missing").string());
    ScopedEnvironment cache("XDG_CACHE_HOME", (parent / "missing-too").string());
    write_file(parent / "Ardovane.AppImage", old_program, 0700);
    std::string package = make_package(parent.path(), {{"Ardovane.AppImage", new_program, 0755}});
    auto installed = install_appimage({reinterpret_cast<const std::uint8_t*>(package.data()), package.size()},
                                      parent / "Ardovane.AppImage");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(parent / "Ardovane.AppImage"), new_program);
    for (const auto& entry : directory_entries(parent.path()))
        EXPECT_FALSE(entry.filename().string().starts_with(work_directory_prefix)) << entry;
}

// Runs `body` in a child process with its own mount namespace; its exit
// status 0 is success, 77 means mounting is not possible here.
int in_mount_namespace(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class OtherFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(directory / "tmp");
        std::filesystem::create_directories(directory / "cache");
        std::filesystem::create_directories(directory / "bin");
        write_file(program, old_program, 0700);
        package = make_package(directory.path(), {{"Ardovane.AppImage", new_program, 0755}});
        int probe = in_mount_namespace(
            [&] { return mount("tmpfs", (directory / "tmp").c_str(), "tmpfs", 0, nullptr) == 0 ? 0 : 77; });
        if (probe == 77)
            GTEST_SKIP() << "this machine does not let the test mount a tmpfs; the other-file-system cases are skipped";
    }

    // The install with TMPDIR and the cache in the test directory, run
    // inside the mount namespace; each work directory it makes is added to
    // `report`, one a line.
    std::expected<void, std::string> install_reporting(const std::filesystem::path& report) {
        return install_reporting(report, cache);
    }
    std::expected<void, std::string> install_reporting(const std::filesystem::path& report,
                                                       const std::filesystem::path& cache_home) {
        setenv("TMPDIR", (directory / "tmp").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
        return install_appimage({reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, program,
                                std::nullopt, [&](std::string_view step, std::string_view detail) {
                                    if (step == "work-directory")
                                        std::ofstream(report, std::ios::app) << detail << '\n';
                                });
    }

    TempDirectory directory;
    std::filesystem::path program = directory / "bin" / "Ardovane.AppImage";
    std::filesystem::path cache = directory / "cache";
    std::filesystem::path report = directory / "work-directories.txt";
    std::string package;
};

// What an install left in `directory`, the install lock aside: the lock
// file stays in the cache directory for the next install.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& directory) {
    auto entries = directory_entries(directory);
    std::erase_if(entries, [](const auto& entry) { return entry.filename() == ardovane::updater::install_lock_name; });
    return entries;
}

TEST_F(OtherFileSystem, WorkDirectoryMovesToTheCacheWhenTmpIsAnotherFileSystem) {
    // The marker file is written from inside the namespace where the tmpfs
    // exists; the cache and the program lie on the test directory's file
    // system.
    int status = in_mount_namespace([&] {
        if (mount("tmpfs", (directory / "tmp").c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        auto installed = install_reporting(report);
        bool tmpfs_untouched = directory_entries(directory / "tmp").empty();
        return installed && tmpfs_untouched ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    std::string used = read_file(report);
    EXPECT_TRUE(used.starts_with((directory / "cache").string() + "/")) << used;
    EXPECT_EQ(std::ranges::count(used, '\n'), 1) << used;
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(file_mode(program), 0755u);
    EXPECT_TRUE(leftovers(directory / "cache").empty());
}

// TMPDIR on another file system and no cache directory to be had (missing,
// or a read-only home): the install lands through the program's own
// directory.
TEST_F(OtherFileSystem, WorkDirectoryFallsBackToTheProgramsDirectory) {
    for (std::string cache_state : {"missing", "read-only"}) {
        std::filesystem::remove(report);
        write_file(program, old_program, 0700);
        int status = in_mount_namespace([&] {
            if (mount("tmpfs", (directory / "tmp").c_str(), "tmpfs", 0, nullptr) != 0)
                return 77;
            if (cache_state == "read-only" &&
                (mount((directory / "cache").c_str(), (directory / "cache").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, (directory / "cache").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                     0))
                return 77;
            auto installed = install_reporting(report, cache_state == "missing" ? directory / "no-cache" : cache);
            if (!installed)
                std::fprintf(stderr, "%s\n", installed.error().c_str());
            return installed ? 0 : 1;
        });
        if (status == 77)
            GTEST_SKIP() << "a read-only bind mount is not possible here";
        ASSERT_EQ(status, 0) << cache_state;
        std::string used = read_file(report);
        EXPECT_TRUE(used.starts_with((directory / "bin").string() + "/")) << cache_state << ": " << used;
        EXPECT_EQ(read_file(program), new_program) << cache_state;
        EXPECT_EQ(directory_entries(directory / "bin").size(), 1u) << cache_state;
    }
}

TEST_F(OtherFileSystem, ABindMountOfTheSameDeviceMovesOnToTheNextCandidate) {
    // The temporary directory is a bind mount of itself: the same device
    // number as the program file, but another mount, across which the
    // kernel refuses links and renames (EXDEV).
    int status = in_mount_namespace([&] {
        if (mount((directory / "tmp").c_str(), (directory / "tmp").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        return install_reporting(report) ? 0 : 1;
    });
    if (status == 77)
        GTEST_SKIP() << "bind mounts are not possible here";
    ASSERT_EQ(status, 0);
    std::string tried = read_file(report);
    EXPECT_TRUE(tried.starts_with((directory / "tmp").string() + "/")) << tried;
    EXPECT_NE(tried.find("\n" + (directory / "cache").string() + "/"), std::string::npos) << tried;
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_TRUE(directory_entries(directory / "tmp").empty());
    EXPECT_TRUE(leftovers(directory / "cache").empty());
}

TEST_F(OtherFileSystem, NoCandidateOnTheProgramsFileSystem) {
    // The program file is a tmpfs file bound onto the program path, so every
    // candidate directory lies on another device than the file.
    std::filesystem::path error_file = directory / "error.txt";
    int status = in_mount_namespace([&] {
        std::filesystem::path mounted = directory / "mounted";
        std::filesystem::create_directories(mounted);
        if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        write_file(mounted / "Ardovane.AppImage", old_program, 0700);
        if (mount((mounted / "Ardovane.AppImage").c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        auto installed = install_reporting(report);
        write_file(error_file, installed ? "" : installed.error());
        return installed ? 1 : 0;
    });
    if (status == 77)
        GTEST_SKIP() << "bind mounts are not possible here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(error_file), "temp directory is not on the same mount point as the AppImage");
    for (const char* parent : {"tmp", "cache", "bin"}) {
        for (const auto& entry : directory_entries(directory / parent))
            EXPECT_FALSE(entry.filename().string().starts_with(work_directory_prefix)) << entry;
    }
}

// A program file of another user that this user may replace (the directory
// is its) but not hard-link (fs.protected_hardlinks): the rollback copy is
// left out and the install goes on. Runs as "nobody" in a child process.
TEST(RefusedHardLink, TheInstallGoesOnWithoutTheRollbackCopy) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "the protected_hardlinks case needs root and the user nobody";
    TempDirectory directory;
    std::filesystem::path program = directory / "bin" / "Ardovane.AppImage";
    std::filesystem::create_directories(directory / "bin");
    std::filesystem::create_directories(directory / "tmp");
    write_file(program, old_program, 0644); // root's, not writable by nobody
    chmod(directory.path().c_str(), 0755);
    for (const char* mine : {"bin", "tmp"})
        ASSERT_EQ(chown((directory / mine).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string package = make_package(directory.path(), {{"Ardovane.AppImage", new_program, 0755}});

    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(77);
        std::filesystem::path probe = directory / "tmp" / "probe";
        if (link(program.c_str(), probe.c_str()) == 0 || errno != EPERM)
            _exit(78);
        setenv("TMPDIR", (directory / "tmp").c_str(), 1);
        unsetenv("XDG_CACHE_HOME");
        setenv("HOME", (directory / "home").c_str(), 1);
        auto installed =
            install_appimage({reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, program);
        _exit(installed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "could not become the user nobody";
    if (WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "the kernel lets nobody hard-link root's file (fs.protected_hardlinks is off)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(file_mode(program), 0755u);
    EXPECT_TRUE(directory_entries(directory / "tmp").empty());
}

} // namespace
} // namespace ardovane::updater
