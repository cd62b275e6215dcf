// Verifies a file the way the install does: the whole package in memory,
// then the minisign check; prints the time of the check itself. Usage: bench_verify PUBLIC_KEY_FILE SIGNATURE_FILE FILE
// Exit status 0 when the signature holds.

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base64_file.hpp"
#include "updater/minisign.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE SIGNATURE_FILE FILE\n", argv[0]);
        return 2;
    }
    int file = open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0)
        return 2;
    // The package in memory, as the install holds it after the download;
    // mapped from the page cache so that the figure is the verifier's.
    std::size_t size = static_cast<std::size_t>(status.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
    close(file);
    if (mapped == MAP_FAILED)
        return 2;
    std::span<const std::uint8_t> package(static_cast<const std::uint8_t*>(mapped), size);
    auto started = std::chrono::steady_clock::now();
    auto verified = ardovane::updater::verify_package(package, base64_of_file(argv[1]), base64_of_file(argv[2]));
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().c_str());
        return 1;
    }
    std::printf("verify_package_ms %.1f\n", std::chrono::duration<double, std::milli>(elapsed).count());
    return 0;
}
