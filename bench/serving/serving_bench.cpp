// Cost of serving the page's script bundle from the compiled-in table, per
// request, next to reading the same bytes uncompressed from a file and to a
// plain copy from memory.
//
//   bench_serving [requests]     (default 1000)
//
// Prints the median time of one request for each way and the ratios.

#include "assets/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using ardovane::assets::Asset;

// Times four ways of getting one asset's bytes, then two ways of getting the table's assets in a
// round. script_bundle() chooses the single asset: the first main script by key, else the entry
// with the most compressed bytes, or null for an empty table. main() unpacks that asset once and
// writes it to a temporary file, so that the ways compared deliver the same content. Each way is a
// callable returning a byte count, which median_microseconds() runs repeatedly. The files must be
// complete before their reads are timed, and are removed afterwards.
const Asset* script_bundle(std::span<const Asset> table) {
    const Asset* chosen = nullptr;
    for (const Asset& asset : table) {
        bool script = asset.key.starts_with("/static/js/main.") && asset.key.ends_with(".js");
        if (script)
            return &asset;
        if (!chosen || asset.brotli.size() > chosen->brotli.size())
            chosen = &asset;
    }
    return chosen;
}

// Times each call separately and returns the middle time, which a few slow calls hardly move.
// requests must be at least 1, since an empty list has no middle element.
double median_microseconds(int requests, const std::function<std::size_t()>& request) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(requests));
    std::size_t checksum = 0;
    // Twenty untimed calls come first, so that first-use costs such as cold caches stay out of the
    // median.
    for (int warm_up = 0; warm_up < 20; ++warm_up)
        checksum += request();
    for (int index = 0; index < requests; ++index) {
        auto start = std::chrono::steady_clock::now();
        checksum += request();
        auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    // Using the sum here gives the returned sizes a visible effect, so the measured work can't be
    // dropped as unused.
    if (checksum == 0)
        std::puts("(empty asset)");
    // Only the middle element needs its sorted place. With 1000 times that is index 500, the upper
    // of the two middle values.
    std::ranges::nth_element(times, times.begin() + static_cast<long>(times.size() / 2));
    return times[times.size() / 2];
}

std::string read_whole_file(const char* path) {
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    struct stat status {};
    ::fstat(descriptor, &status);
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t got = ::read(descriptor, content.data() + done, content.size() - done);
        // End of file and a read error both end the loop; the resize below then cuts the zero fill
        // down to the bytes that arrived.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    content.resize(done);
    return content;
}

} // namespace

int main(int argc, char** argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
    // atoi gives 0 for text that isn't a number, so "abc", "0" and "-5" all run with 1000.
    if (requests <= 0)
        requests = 1000;
    std::span<const Asset> table = ardovane::assets::page_assets();
    const Asset* asset = script_bundle(table);
    if (!asset) {
        std::fputs("bench_serving: the asset table is empty\n", stderr);
        return 1;
    }
    auto plain = ardovane::assets::decompress(asset->brotli);
    if (!plain) {
        std::fprintf(stderr, "bench_serving: %s\n", plain.error().c_str());
        return 1;
    }
    const std::string address = std::string(ardovane::assets::page_origin) + std::string(asset->key);
    // The process id in the name keeps runs at the same time from sharing a file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("bench-serving-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file, std::ios::binary).write(plain->data(), static_cast<std::streamsize>(plain->size()));

    auto no_line = [](std::string_view) {};
    double served = median_microseconds(requests, [&] {
        auto answer = ardovane::assets::serve_page_asset(address, table, no_line);
        return answer ? answer->body.size() + answer->media_type.size() : 0;
    });
    double decompressed = median_microseconds(requests, [&] {
        auto body = ardovane::assets::decompress(asset->brotli);
        return body ? body->size() : 0;
    });
    double read = median_microseconds(requests, [&] { return read_whole_file(file.c_str()).size(); });
    double copied = median_microseconds(requests, [&] {
        // The string is zero-filled before the copy, so this time covers an allocation and a fill
        // as well as the memcpy.
        std::string copy(plain->size(), '\0');
        std::memcpy(copy.data(), plain->data(), plain->size());
        // Reading a byte from the middle makes the result depend on the copied content, not just
        // on its size.
        return copy.size() + static_cast<unsigned char>(copy[copy.size() / 2]);
    });
    std::filesystem::remove(file);

    // Every asset once, as a page load asks for most of them.
    const std::filesystem::path tree = file.string() + ".d";
    std::vector<std::string> addresses;
    std::vector<std::string> files;
    std::size_t total = 0;
    for (const Asset& each : table) {
        auto content = ardovane::assets::decompress(each.brotli);
        // An asset that fails to decompress is left out of both lists, so the two rounds cover the
        // same assets.
        if (!content)
            continue;
        total += content->size();
        addresses.push_back(std::string(ardovane::assets::page_origin) + std::string(each.key));
        // The key's leading slash has to go: joining an absolute path with "/" would discard tree
        // and write outside it.
        std::filesystem::path path = tree / std::string(each.key).substr(1);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(content->data(), static_cast<std::streamsize>(content->size()));
        files.push_back(path.string());
    }
    // A round covers the whole list, so a tenth of the requests is enough: 1000 gives 101 rounds,
    // and the added one keeps 5 from giving none.
    double served_all = median_microseconds(requests / 10 + 1, [&] {
        std::size_t size = 0;
        for (const std::string& each : addresses) {
            auto answer = ardovane::assets::serve_page_asset(each, table, no_line);
            size += answer ? answer->body.size() : 0;
        }
        return size;
    });
    double read_all = median_microseconds(requests / 10 + 1, [&] {
        std::size_t size = 0;
        for (const std::string& each : files)
            size += read_whole_file(each.c_str()).size();
        return size;
    });
    std::filesystem::remove_all(tree);

    std::printf("asset %.*s: %zu bytes stored, %zu bytes served; %d requests, median per request\n",
                static_cast<int>(asset->key.size()), asset->key.data(), asset->brotli.size(), plain->size(), requests);
    std::printf("  serve_page_asset (Brotli + sniff): %9.1f us\n", served);
    std::printf("  Brotli decompression only:         %9.1f us\n", decompressed);
    std::printf("  read uncompressed file:            %9.1f us\n", read);
    std::printf("  copy from memory:                  %9.1f us\n", copied);
    // Bytes per microsecond equal megabytes per second: 500000 bytes in 1000 us are 500 MB/s.
    std::printf("  ratio serve / file read: %.1f; serve / copy: %.1f; served at %.0f MB/s\n", served / read,
                served / copied, static_cast<double>(plain->size()) / served);
    std::printf("all %zu assets once (%zu bytes served), median per round:\n", addresses.size(), total);
    std::printf("  serve_page_asset: %9.1f us; read uncompressed files: %9.1f us; ratio %.1f\n", served_all, read_all,
                served_all / read_all);
    return 0;
}
