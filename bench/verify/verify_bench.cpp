// Verifies a file the way the install does: the package arrives in pieces
// of 16 KiB (here read from the file, as the download hands them over),
// each appended to the package buffer, which hashes it on arrival; then the
// minisign check. Prints the time of the check itself.
// Usage: bench_verify PUBLIC_KEY_FILE SIGNATURE_FILE FILE [--receive-only]
// Exit status 0 when the signature holds. --receive-only appends the pieces
// to a plain buffer and stops there: what the download costs without the
// verification, to be subtracted.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base64_file.hpp"
#include "install/package.hpp"
#include "signing/minisign.hpp"

int main(int argc, char** argv) {
    using namespace ardovane::updater;
    bool receive_only = argc == 5 && std::string(argv[4]) == "--receive-only";
    if (argc != 4 && !receive_only) {
        std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE SIGNATURE_FILE FILE [--receive-only]\n", argv[0]);
        return 2;
    }
    int file = open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0)
        return 2;
    // As with an announced Content-Length: the buffer is reserved once.
    PackageBuffer package;
    if (!package.reserve(static_cast<std::size_t>(status.st_size)))
        return 2;
    std::uint8_t piece[UpdateClient::chunk_limit];
    if (receive_only) {
        std::unique_ptr<std::uint8_t[]> plain(new std::uint8_t[static_cast<std::size_t>(status.st_size)]);
        std::size_t size = 0;
        for (ssize_t got; (got = read(file, piece, sizeof piece)) > 0; size += static_cast<std::size_t>(got))
            std::memcpy(plain.get() + size, piece, static_cast<std::size_t>(got));
        std::printf("received %zu\n", size);
        return 0;
    }
    for (;;) {
        ssize_t got = read(file, piece, sizeof piece);
        if (got < 0)
            return 2;
        if (got == 0)
            break;
        if (!package.append(std::span(piece, static_cast<std::size_t>(got))))
            return 2;
    }
    close(file);
    auto started = std::chrono::steady_clock::now();
    auto verified =
        verify_package(package.bytes(), base64_of_file(argv[1]), base64_of_file(argv[2]), package.blake2b());
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().c_str());
        return 1;
    }
    std::printf("verify_package_ms %.1f\n", std::chrono::duration<double, std::milli>(elapsed).count());
    return 0;
}
