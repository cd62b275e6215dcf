// Downloads one URL into one file as the download command does (stream_to_file,
// and with a public key the signature fetched first and the file verified
// before it is put in place) and prints the number of progress events and the
// last percentage. The events are counted only, as a page that drains them
// elsewhere would.
//
//   bench_transfer URL OUTPUT [ROOTS_PEM [PUBLIC_KEY_BASE64_FILE]]
//
// ROOTS_PEM may be "-" for none (plain HTTP).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/network.hpp"

namespace {

std::string read_text(const char* path) {
    std::ifstream stream{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{stream}, {}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_transfer URL OUTPUT [ROOTS_PEM [PUBLIC_KEY_BASE64_FILE]]\n");
        return 2;
    }
    ardovane::downloader::ClientSettings settings;
    if (argc > 3 && std::string{argv[3]} != "-")
        settings.roots_pem = read_text(argv[3]);
    ardovane::commands::DownloadSignatures signatures;
    if (argc > 4) {
        signatures.required = true;
        std::string key = read_text(argv[4]);
        while (!key.empty() && key.back() == '\n')
            key.pop_back();
        signatures.keys = ardovane::updater::KeyRing(std::move(key));
    }
    std::uint64_t events = 0;
    std::uint64_t last = 0;
    auto result = ardovane::commands::download(
        argv[1], argv[2], settings,
        [&](std::uint64_t percent) {
            ++events;
            last = percent;
        },
        signatures);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(events), static_cast<unsigned long long>(last));
    return 0;
}
