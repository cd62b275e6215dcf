// block-index write FILE OUTPUT
//     writes the block index of FILE (the file the loader's installer reads)
// block-index plan OLD INDEX
//     what an installer running OLD would fetch for the file of INDEX:
//     "chunks N local L ranges R fetch_bytes B length T"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_index.hpp"
#include "blocks/delta_plan.hpp"

namespace {

using namespace ardovane::updater;

// The file mapped read-only (empty files have no mapping).
class Mapped {
public:
    // Failures are kept in error_ rather than thrown, so callers must check ok() before they use
    // bytes().
    explicit Mapped(const char* path) {
        int file = open(path, O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (file < 0 || fstat(file, &status) != 0) {
            // The message is taken before close(), which could change errno.
            error_ = std::strerror(errno);
            if (file >= 0)
                close(file);
            return;
        }
        size_ = static_cast<std::size_t>(status.st_size);
        // mmap refuses a length of zero, so an empty file is left unmapped and still counts as ok.
        if (size_ > 0) {
            void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file, 0);
            if (data == MAP_FAILED)
                error_ = std::strerror(errno);
            else
                data_ = static_cast<const std::uint8_t*>(data);
        }
        // The mapping stays valid after its descriptor is closed.
        close(file);
    }
    ~Mapped() {
        if (data_)
            munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // size_ is already set when mmap fails, so the length depends on data_ to give an empty span
    // in that case.
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};

// Returns 1 so that a caller can report the error and pass on the exit status in one statement.
int fail(const std::string& text) {
    std::fprintf(stderr, "block-index: %s\n", text.c_str());
    return 1;
}

int write_index(const char* input, const char* output) {
    Mapped file(input);
    if (!file.ok())
        return fail(std::string(input) + ": " + file.error());
    // The index is built completely in memory before the output is opened and truncated, so an
    // unreadable input leaves an existing output file as it was.
    std::string text = write_block_index(make_block_index(file.bytes()));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test below catches late write errors as well as a failed
    // open.
    out.close();
    if (!out)
        return fail(std::string("cannot write ") + output);
    return 0;
}

int plan(const char* old_path, const char* index_path) {
    Mapped old_file(old_path);
    if (!old_file.ok())
        return fail(std::string(old_path) + ": " + old_file.error());
    std::ifstream in(index_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto index = read_block_index(text, UINT64_MAX);
    if (!index)
        return fail(std::string(index_path) + ": " + index.error());
    DeltaPlan delta = plan_delta(*index, old_file.bytes());
    std::size_t local = 0;
    // An entry that holds a value adds 1 and an empty one adds 0: three entries with two set give
    // a local count of 2.
    for (const auto& chunk : delta.local)
        local += chunk.has_value();
    // The casts match %llu on platforms where a 64-bit integer is a different type from unsigned
    // long long.
    std::printf("chunks %zu local %zu ranges %zu fetch_bytes %llu length %llu\n", index->chunks.size(), local,
                delta.ranges.size(), static_cast<unsigned long long>(delta.fetch_bytes),
                static_cast<unsigned long long>(index->length));
    return 0;
}

} // namespace

// Exits with 0 on success, 1 when a command fails and 2 when the arguments fit neither form.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "write")
        return write_index(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "plan")
        return plan(argv[2], argv[3]);
    std::fprintf(stderr, "usage: block-index write FILE OUTPUT\n       block-index plan OLD INDEX\n");
    return 2;
}
