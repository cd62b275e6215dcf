/*
 * Checks how bytes are cut into chunks by their content, how the index of those chunks is written
 * and read as text, and how a plan decides which ranges of a new file to fetch when an old one is
 * at hand. The buffers come from seeded generators; the new one is an edited copy of the old.
 * make_block_index describes the new bytes, and plan_delta compares that index with the old bytes.
 * The last test feeds the reader index texts that each break one rule and looks for the reason in
 * the error.
 */
#include <gtest/gtest.h>

#include <random>

#include "blocks/block_index.hpp"
#include "blocks/delta_plan.hpp"

namespace ardovane::updater {
namespace {

// The standard fixes the output of mt19937 for a given seed, so the buffers, and the cuts in them,
// are the same on every run and platform.
std::vector<std::uint8_t> random_buffer(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Gives the end of each chunk, so the last entry is the size of the whole buffer.
std::vector<std::uint64_t> cut_offsets(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint64_t> offsets;
    for (const ChunkSpan& span : chunk_spans(bytes))
        offsets.push_back(span.offset + span.length);
    return offsets;
}

TEST(Chunker, SizesStayWithinTheirBounds) {
    auto bytes = random_buffer(8 << 20, 1);
    auto spans = chunk_spans(bytes);
    std::uint64_t end = 0;
    for (std::size_t index = 0; index < spans.size(); ++index) {
        // Each chunk must begin where the one before it ended, which together with the final check
        // on the end rules out gaps and overlaps.
        EXPECT_EQ(spans[index].offset, end);
        // The last chunk is whatever remains and may be shorter than the minimum.
        if (index + 1 < spans.size()) {
            EXPECT_GE(spans[index].length, default_chunking.min_size);
        }
        EXPECT_LE(spans[index].length, default_chunking.max_size);
        end += spans[index].length;
    }
    EXPECT_EQ(end, bytes.size());
    // Sizes gather around the target: 8 MiB gives roughly 128 chunks.
    EXPECT_GT(spans.size(), 64u);
    EXPECT_LT(spans.size(), 256u);
    // Data without any variation is cut at the maximum size.
    std::vector<std::uint8_t> zeros(1 << 20);
    // 1 MiB is exactly four times the maximum of 262144, so here the last chunk is full as well;
    // another size could leave a shorter one.
    for (const ChunkSpan& span : chunk_spans(zeros))
        EXPECT_EQ(span.length, default_chunking.max_size);
    EXPECT_TRUE(chunk_spans(std::vector<std::uint8_t>{}).empty());
}

// An insertion moves the cuts near it; the cuts after it fall on the same
// content (shifted by the inserted length), so their chunks keep their
// hashes.
TEST(Chunker, AnInsertionShiftsOnlyNearbyCuts) {
    auto original = random_buffer(4 << 20, 2);
    auto changed = original;
    const std::size_t at = 100000, inserted = 777;
    auto extra = random_buffer(inserted, 3);
    changed.insert(changed.begin() + at, extra.begin(), extra.end());

    auto before = cut_offsets(original);
    auto after = cut_offsets(changed);
    std::size_t shifted_same = 0;
    for (std::uint64_t cut : before) {
        // Cuts up to one maximum chunk past the insertion may move and are not counted. With a
        // maximum of 262144 the check begins after 362144: a cut at 400000 in the original must be
        // found at 400777 in the changed copy.
        if (cut > at + default_chunking.max_size)
            shifted_same += std::find(after.begin(), after.end(), cut + inserted) != after.end();
    }
    std::size_t later = std::count_if(before.begin(), before.end(),
                                      [&](std::uint64_t cut) { return cut > at + default_chunking.max_size; });
    EXPECT_EQ(shifted_same, later);

    BlockIndex index = make_block_index(changed);
    DeltaPlan plan = plan_delta(index, original);
    // One insertion may spoil the chunk it falls in and the one after it, so the bound is two
    // chunks of the largest size plus the inserted bytes.
    EXPECT_LE(plan.fetch_bytes, 2 * default_chunking.max_size + inserted);
    EXPECT_EQ(plan.ranges.size(), 1u);
}

TEST(DeltaPlan, JoinsRangesAcrossSmallGapsAndKeepsFewRequests) {
    // The changes begin at 512 KiB and repeat every 1 MiB up to 15.5 MiB, which makes 16. XOR with
    // 0xFF alters every bit, so no change can leave a byte as it was.
    auto original = random_buffer(16 << 20, 4);
    auto changed = original;
    // Change one byte every 1 MiB: 16 separate changes.
    for (std::size_t at = 512 * 1024; at < changed.size(); at += 1 << 20)
        changed[at] ^= 0xFF;
    BlockIndex index = make_block_index(changed);
    // Sixteen changes must fit into four ranges, so ranges are joined over chunks the old file
    // already has. That is why this plan fetches more bytes than the one below, whose limit of 64
    // forces no joining.
    DeltaPlan wide = plan_delta(index, original, RangeLimits{.max_ranges = 4, .gap_bytes = 0});
    EXPECT_EQ(wide.ranges.size(), 4u);
    DeltaPlan narrow = plan_delta(index, original, RangeLimits{.max_ranges = 64, .gap_bytes = 0});
    EXPECT_EQ(narrow.ranges.size(), 16u);
    EXPECT_LT(narrow.fetch_bytes, wide.fetch_bytes);
    for (const DeltaPlan* plan : {&wide, &narrow}) {
        std::uint64_t covered = 0;
        for (const FetchRange& range : plan->ranges) {
            EXPECT_EQ(range.first, index.chunks[range.first_chunk].offset);
            // Both ends are exclusive: end_chunk is one past the last chunk of the range, and
            // range.end is the offset just after that chunk.
            EXPECT_EQ(range.end, index.chunks[range.end_chunk - 1].offset + index.chunks[range.end_chunk - 1].length);
            covered += range.end - range.first;
        }
        EXPECT_EQ(covered, plan->fetch_bytes);
        // Every chunk outside the ranges is one the old file has.
        for (std::size_t number = 0; number < index.chunks.size(); ++number) {
            bool fetched = std::any_of(plan->ranges.begin(), plan->ranges.end(), [&](const FetchRange& range) {
                return number >= range.first_chunk && number < range.end_chunk;
            });
            EXPECT_TRUE(fetched || plan->local[number].has_value()) << number;
        }
    }
}

TEST(BlockIndex, WrittenIndexReadsBack) {
    auto bytes = random_buffer(1 << 20, 5);
    BlockIndex index = make_block_index(bytes);
    // The second argument is the largest length accepted. Passing the exact size shows that a
    // length equal to the limit is still allowed; the empty index below does the same with 0.
    auto read = read_block_index(write_block_index(index), bytes.size());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->length, index.length);
    EXPECT_EQ(read->file_hash, index.file_hash);
    ASSERT_EQ(read->chunks.size(), index.chunks.size());
    for (std::size_t number = 0; number < index.chunks.size(); ++number) {
        EXPECT_EQ(read->chunks[number].offset, index.chunks[number].offset);
        EXPECT_EQ(read->chunks[number].length, index.chunks[number].length);
        EXPECT_EQ(read->chunks[number].hash, index.chunks[number].hash);
    }
    auto empty = read_block_index(write_block_index(make_block_index({})), 0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->chunks.empty());
}

TEST(BlockIndex, RefusesIndexesOutOfForm) {
    const std::string hash64(64, 'a'), hash128(128, 'b');
    const std::string head = "ardovane-block-index 1\nchunking 16384 65536 262144\n";
    // Takes each field as text, so that a case can spoil one of them and leave the others well
    // formed.
    auto index_of = [&](std::string length, std::string chunks, std::string lines) {
        return head + "length " + length + "\nblake2b-512 " + hash128 + "\nchunks " + chunks + "\n" + lines;
    };
    const std::string good = index_of("20000", "1", "0 20000 " + hash64 + "\n");
    // The unspoiled text must be accepted first, or the refusals below could have a cause common
    // to all of them.
    ASSERT_TRUE(read_block_index(good, 1 << 20));

    struct BadCase {
        const char* name;
        std::string text;
        const char* reason; // part of the error text
    };
    // The numbers sit close to the rules they break. A length of 20000 holds at most two chunks,
    // as every chunk but the last has at least 16384 bytes, so a count of 3 is refused before any
    // chunk is read. The length of twenty nines does not fit in 64 bits. In the gap case the
    // second chunk begins at 20001 and not 20000, although it ends correctly at 40000.
    const BadCase cases[] = {
        {"empty", "", "does not begin with"},
        {"other format version", "ardovane-block-index 2\n", "does not begin with"},
        {"other chunk sizes", "ardovane-block-index 1\nchunking 4096 65536 262144\n", "other chunk sizes"},
        {"length with a sign", index_of("+20000", "1", "0 20000 " + hash64 + "\n"), "length"},
        {"length with a leading zero", index_of("020000", "1", "0 20000 " + hash64 + "\n"), "length"},
        {"length past the limit", index_of("2000000", "1", "0 2000000 " + hash64 + "\n"), "past the limit"},
        {"length overflowing", index_of("99999999999999999999", "1", ""), "length"},
        {"short file hash", head + "length 1\nblake2b-512 abc\n", "blake2b-512"},
        {"upper-case hash", index_of("20000", "1", "0 20000 " + std::string(64, 'A') + "\n"), "<offset>"},
        {"more chunks than the length allows", index_of("20000", "3", ""), "does not fit"},
        {"chunks missing", index_of("40000", "2", "0 20000 " + hash64 + "\n"), "ends before"},
        {"gap between chunks", index_of("40000", "2", "0 20000 " + hash64 + "\n20001 19999 " + hash64 + "\n"),
         "begins at 20001"},
        {"chunk past the end", index_of("20000", "1", "0 20001 " + hash64 + "\n"), "out of range"},
        {"chunk past the largest size", index_of("300000", "2", "0 300000 " + hash64 + "\n"), "out of range"},
        {"chunks short of the length", index_of("20000", "1", "0 19999 " + hash64 + "\n"), "end at 19999"},
        {"no final newline", good.substr(0, good.size() - 1), "ends before"},
        {"trailing bytes", good + "x", "goes on after"},
        {"extra field", index_of("20000", "1", "0 20000 " + hash64 + " x\n"), "<offset>"},
    };
    for (const BadCase& test : cases) {
        auto read = read_block_index(test.text, 1 << 20);
        ASSERT_FALSE(read) << test.name;
        // Checking the reason shows that the intended rule refused the text and not some other
        // one.
        EXPECT_NE(read.error().find(test.reason), std::string::npos) << test.name << ": " << read.error();
    }
}

} // namespace
} // namespace ardovane::updater
