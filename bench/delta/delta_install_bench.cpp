// One install of an update over HTTPS, as the loader makes it, and its wall
// time. Usage:
//   bench_delta_install PROGRAM VERSION PUBLIC_KEY_FILE CA_FILE PACKAGE_URL PACKAGE_SIG_FILE
//                       [INDEX_URL INDEX_SIG_FILE APPIMAGE_URL]
// PROGRAM is replaced by the offered AppImage (a copy of the running one).
// With the last three the update by blocks is tried first. Prints
// "wall_ms <n>", "path <blocks|package>" and "status <DONE|ERROR text>".
// With BENCH_TRIAL=1 in the environment the install is the loader's whole
// one: the new program's trial start (on the display in DISPLAY), its kept
// tree, and the previous program kept in the work directory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base64_file.hpp"
#include "install/install.hpp"

int main(int argc, char** argv) {
    using namespace ardovane::updater;
    if (argc != 7 && argc != 10) {
        std::fprintf(stderr,
                     "usage: %s PROGRAM VERSION PUBLIC_KEY_FILE CA_FILE PACKAGE_URL PACKAGE_SIG_FILE "
                     "[INDEX_URL INDEX_SIG_FILE APPIMAGE_URL]\n",
                     argv[0]);
        return 2;
    }
    UpdateRecord record;
    record.should_update = true;
    record.version = *parse_version(argv[2]);
    // Any carried version is newer than this one.
    record.current = *parse_version("0.0.1");
    record.download_url = argv[5];
    record.signature = base64_of_file(argv[6]);
    record.program_file = argv[1];
    if (argc == 10)
        record.blocks = BlockOffer{argv[7], base64_of_file(argv[8]), argv[9]};
    InstallSettings settings{
        .appimage = std::filesystem::path(argv[1]),
        .keys = ardovane::updater::KeyRing(base64_of_file(argv[3])),
        .max_package_bytes = 1ULL << 30,
        .certificates = {argv[4], std::string(default_certificate_directory)},
        .trial = false,
    };
    if (const char* trial = std::getenv("BENCH_TRIAL"); trial && std::string(trial) == "1") {
        settings.trial = true;
        const char* temporary = std::getenv("TMPDIR");
        settings.failed_record = std::filesystem::path(temporary ? temporary : "/tmp") / "failed-versions";
    }
    std::string outcome;
    std::string path = "package";
    std::string refused;
    auto started = std::chrono::steady_clock::now();
    install_update(record, settings,
                   InstallEvents{
                       .status =
                           [&](std::string_view status, std::optional<std::string> error) {
                               outcome = std::string(status) + (error ? " " + *error : "");
                           },
                       .progress = {},
                       .percent = {},
                       .observer =
                           [&](std::string_view step, std::string_view detail) {
                               if (step == "blocks-planned")
                                   path = "blocks";
                               if (step == "blocks-refused") {
                                   path = "package";
                                   refused = detail;
                               }
                           },
                   });
    auto elapsed = std::chrono::steady_clock::now() - started;
    std::printf("wall_ms %.0f\npath %s\nstatus %s\n", std::chrono::duration<double, std::milli>(elapsed).count(),
                path.c_str(), outcome.c_str());
    if (!refused.empty())
        std::printf("refused %s\n", refused.c_str());
    return outcome == "DONE" ? 0 : 1;
}
