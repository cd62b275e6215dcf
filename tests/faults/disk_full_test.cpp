// A full disk, made on purpose: a 1 MiB memory file system mounted for each
// test (needs root; skipped with a message where mounting is refused). The
// download, the extraction and the update install each fill it, must answer
// the right text, and must leave nothing that the next run cannot heal: once
// space is freed, the same call on the same paths succeeds. The program file
// of the update and a launcher jar in place stay whole throughout; a download
// broken off by the server is tried on the same disk beside the full one.
#include "commands/local.hpp"
#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"
#include "install/linux_install.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sys/xattr.h>
#include <unistd.h>

#include "faults/mounted_directory.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string no_space = "No space left on device (os error 28)";

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

class SmallDisk : public ::testing::Test {
protected:
    std::optional<ardovane::testing::MountedDirectory> disk;
    fs::path mount_point;
    fs::path scratch; // outside the small disk

    void SetUp() override {
        disk.emplace("tmpfs", "size=1m");
        if (!disk->mounted())
            GTEST_SKIP() << disk->refusal() << "; disk-full faults not tried";
        mount_point = disk->path();
        scratch = disk->outside();
    }

    // Takes `size` bytes of the small disk; removing the file frees them.
    fs::path fill(std::size_t size) {
        auto filler = mount_point / "filler";
        write_file(filler, random_bytes(size, 7));
        EXPECT_EQ(fs::file_size(filler), size);
        return filler;
    }
};

// A download that breaks off while a jar is in place: the jar stays as it
// was, byte for byte, and once the fault is gone the next download asks only
// for the rest and replaces it.
struct Interruption {
    const char* name;
    ardovane::testing::Resource served; // a 600 KiB body with a strong ETag
    std::size_t filled;                 // of the small disk, before the download
    std::string error;
};

class InterruptedDownload : public SmallDisk, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedDownload, LeavesTheJarWholeAndTheNextRunResumes) {
    const auto& tested = GetParam();
    std::mutex mutex;
    auto served = tested.served;
    ardovane::testing::LoopbackServer server{ardovane::testing::Transport::plain,
                                             [&](auto& self, auto& connection, const auto& request) {
                                                 ardovane::testing::Resource now;
                                                 {
                                                     std::lock_guard lock(mutex);
                                                     now = served;
                                                 }
                                                 serve_resource(self, connection, request, now);
                                             }};
    ardovane::downloader::ClientSettings client{.roots_pem = "", .connect_timeout = 2000ms, .idle_timeout = 1000ms};
    auto jar = mount_point / "launcher.jar";
    const std::string old_jar = random_bytes(200 * 1024, 5);
    write_file(jar, old_jar);
    std::optional<fs::path> filler;
    if (tested.filled > 0)
        filler = fill(tested.filled);
    auto url = server.origin() + "/launcher.jar";

    auto broken = ardovane::commands::download(url, jar.string(), client, [](std::uint64_t) {});
    EXPECT_EQ(broken, std::unexpected(tested.error));
    EXPECT_EQ(read_file(jar), old_jar);

    if (filler)
        fs::remove(*filler);
    {
        std::lock_guard lock(mutex);
        served.stop_at.reset();
    }
    auto healed = ardovane::commands::download(url, jar.string(), client, [](std::uint64_t) {});
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(read_file(jar), served.body);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto range = requests[1].field("Range");
    ASSERT_TRUE(range.has_value()) << "the next run starts from zero";
    EXPECT_NE(*range, "bytes=0-");
    EXPECT_EQ(std::distance(fs::directory_iterator(mount_point), {}), 1) << "only the jar is left";
}

ardovane::testing::Resource jar_body(std::optional<std::size_t> stop_at = {}, bool stall = false) {
    return {.body = random_bytes(600 * 1024, 1), .etag = "\"jar-2\"", .stop_at = stop_at, .stall = stall};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterruptedDownload,
    ::testing::Values(Interruption{"BodyCutHalfWay", jar_body(300 * 1024), 0, "Error while downloading file"},
                      Interruption{"BodyStallsHalfWay", jar_body(300 * 1024, true), 0, "Error while downloading file"},
                      Interruption{"DiskFull", jar_body(), 400 * 1024, "Error while writing to file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the file system keeps no user attributes, nothing can be resumed: a
// broken download removes what it wrote and the next one starts from zero.
TEST(NoUserAttributes, ABrokenDownloadLeavesNothingAndTheNextStartsOver) {
    ardovane::testing::MountedDirectory disk("ramfs", "");
    if (!disk.mounted())
        GTEST_SKIP() << disk.refusal() << "; a file system without user attributes not tried";
    auto probe = disk.path() / "probe";
    write_file(probe, "x");
    if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP)
        GTEST_SKIP() << "ramfs keeps user attributes on this kernel";
    fs::remove(probe);

    ardovane::testing::Resource served = jar_body(300 * 1024);
    std::mutex mutex;
    ardovane::testing::LoopbackServer server{ardovane::testing::Transport::plain,
                                             [&](auto& self, auto& connection, const auto& request) {
                                                 std::lock_guard lock(mutex);
                                                 serve_resource(self, connection, request, served);
                                             }};
    ardovane::downloader::ClientSettings client{.roots_pem = "", .connect_timeout = 2000ms, .idle_timeout = 1000ms};
    auto jar = disk.path() / "launcher.jar";
    write_file(jar, "old jar");
    auto url = server.origin() + "/launcher.jar";

    EXPECT_EQ(ardovane::commands::download(url, jar.string(), client, [](std::uint64_t) {}),
              std::unexpected(std::string("Error while downloading file")));
    EXPECT_EQ(read_file(jar), "old jar");
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), {}), 1) << "no partial file is kept";

    {
        std::lock_guard lock(mutex);
        served.stop_at.reset();
    }
    ASSERT_EQ(ardovane::commands::download(url, jar.string(), client, [](std::uint64_t) {}), 1);
    EXPECT_EQ(read_file(jar), served.body);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].field("Range"), std::nullopt);
}

// A stored ZIP with a small entry and a large incompressible one.
void make_archive(const fs::path& path, const std::string& large) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static const std::string small = "#!/bin/sh\n";
    zip_add_dir(archive, "runtime/bin");
    zip_file_add(archive, "runtime/bin/java", zip_source_buffer(archive, small.data(), small.size(), 0), 0);
    zip_file_add(archive, "runtime/lib/modules", zip_source_buffer(archive, large.data(), large.size(), 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

TEST_F(SmallDisk, ExtractionAnswersTheEntryAndTheNextRunHeals) {
    const std::string large = random_bytes(600 * 1024, 2);
    auto archive = scratch / "runtime.zip";
    make_archive(archive, large);
    auto output = mount_point / "java";
    auto filler = fill(600 * 1024);

    auto full = ardovane::commands::unzip(archive.string(), output.string());
    EXPECT_EQ(full, std::unexpected("cannot extract entry 'runtime/lib/modules': " + no_space));
    // Not a runtime whose bin/java is there while its libraries are not; and
    // no work directory left.
    EXPECT_TRUE(fs::is_empty(output));

    fs::remove(filler);
    auto healed = ardovane::commands::unzip(archive.string(), output.string());
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(read_file(output / "runtime/lib/modules"), large);
    EXPECT_EQ(read_file(output / "runtime/bin/java"), "#!/bin/sh\n");
}

// gzip + tar holding one AppImage entry, made in memory.
std::string make_package(const std::string& content) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    std::string buffer(content.size() + 64 * 1024, '\0');
    std::size_t used = 0;
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "Ardovane.AppImage");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    buffer.resize(used);
    return buffer;
}

TEST_F(SmallDisk, UpdateInstallKeepsTheProgramFileWholeAndTheNextRunHeals) {
    const std::string old_program = random_bytes(200 * 1024, 3);
    const std::string new_program = "\x7f"
                                    "ELF" +
                                    random_bytes(600 * 1024, 4); // only ELF programs are installed
    auto program = mount_point / "Ardovane.AppImage";
    write_file(program, old_program);
    auto temporary = mount_point / "tmp";
    fs::create_directory(temporary);
    const char* saved = std::getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", temporary.c_str(), 1);
    auto package = make_package(new_program);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    auto filler = fill(400 * 1024);

    auto full = ardovane::updater::install_appimage(bytes, program);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().starts_with("failed to extract the AppImage from the update package: ")) << full.error();
    EXPECT_NE(full.error().find(no_space), std::string::npos) << full.error();
    EXPECT_EQ(read_file(program), old_program);
    EXPECT_TRUE(fs::is_empty(temporary)) << "the work directory is removed";

    fs::remove(filler);
    auto healed = ardovane::updater::install_appimage(bytes, program);
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace
