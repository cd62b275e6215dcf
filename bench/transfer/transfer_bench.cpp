// Downloads one URL into one file with stream_to_file and prints the number of
// progress events and the last percentage. The events are counted only, as a
// page that drains them elsewhere would.
//
//   bench_transfer URL OUTPUT [ROOTS_PEM]

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "downloader/stream_to_file.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_transfer URL OUTPUT [ROOTS_PEM]\n");
        return 2;
    }
    ardovane::downloader::ClientSettings settings;
    if (argc > 3) {
        std::ifstream roots{argv[3], std::ios::binary};
        settings.roots_pem.assign(std::istreambuf_iterator<char>{roots}, {});
    }
    std::uint64_t events = 0;
    std::uint64_t last = 0;
    auto result = ardovane::downloader::stream_to_file(settings, argv[1], argv[2], [&](std::uint64_t percent) {
        ++events;
        last = percent;
    });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(events), static_cast<unsigned long long>(last));
    return 0;
}
