// Block indexes of updates by blocks. The whole input is read as an index
// (with a length limit of 1 MiB). Checks: an index that reads is
// consistent (its chunks follow each other from 0 to its length) and is
// written back to exactly the input, the format having one form only.
#include "blocks/block_index.hpp"
#include "fuzz_support.hpp"

using namespace ardovane::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzzing::as_text(data, size);
    auto index = read_block_index(text, 1 << 20);
    if (!index)
        return 0;
    std::uint64_t end = 0;
    for (const IndexedChunk& chunk : index->chunks) {
        fuzzing::require(chunk.offset == end && chunk.length > 0, "chunks follow each other");
        end += chunk.length;
    }
    fuzzing::require(end == index->length, "the chunks end at the length");
    fuzzing::require(write_block_index(*index) == text, "an index is written back as it was read");
    return 0;
}
