// One whole install (download over loopback HTTPS, verify, swap) and the
// process's peak resident memory afterwards.
// Usage: bench_install_rss URL PUBLIC_KEY_FILE SIGNATURE_FILE PROGRAM_FILE CA_FILE
// Prints "peak_rss_kib <n>" and "status <DONE|ERROR text>".

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>

#include <sodium.h>

#include "base64_file.hpp"
#include "install/install.hpp"

// Fills an update record and the install settings from the arguments, runs install_update() once
// in this process, and reads the memory peak after it returns. The callbacks write to locals of
// main(): one keeps the latest status, which also decides the exit code, and the other counts
// progress calls.
int main(int argc, char** argv) {
    using namespace ardovane::updater;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL PUBLIC_KEY_FILE SIGNATURE_FILE PROGRAM_FILE CA_FILE\n", argv[0]);
        return 2;
    }
    UpdateRecord record;
    record.should_update = true;
    record.download_url = argv[1];
    record.signature = base64_of_file(argv[3]);
    record.program_file = argv[4];
    InstallSettings settings{
        .appimage = std::filesystem::path(argv[4]),
        .keys = ardovane::updater::KeyRing(base64_of_file(argv[2])),
        .max_package_bytes = 1ULL << 30,
        .certificates = {argv[5], std::string(default_certificate_directory)},
        .trial = false,
    };
    std::string outcome;
    std::size_t chunks = 0;
    install_update(record, settings,
                   InstallEvents{
                       .status =
                           [&](std::string_view status, std::optional<std::string> error) {
                               // Each status replaces the one before, so the last one remains.
                               // Error text follows after a space, so a status that carries an
                               // error can't equal "DONE".
                               outcome = std::string(status) + (error ? " " + *error : "");
                           },
                       .progress = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; },
                       .observer = {},
                   });
    rusage usage{};
    // On Linux ru_maxrss is in KiB and is the highest value since the process started, not the
    // present use.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kib %ld\nchunks %zu\nstatus %s\n", usage.ru_maxrss, chunks, outcome.c_str());
    return outcome == "DONE" ? 0 : 1;
}
