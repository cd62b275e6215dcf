#pragma once
// Content-defined chunking: a file is cut where a rolling hash of the last
// 64 bytes hits a mask, so that an insertion or a change moves only the cuts
// near it; the cuts further on fall on the same content as before.
//
// The hash is a gear hash (shift left by one, add a table value per byte);
// its top bits depend on the last 64 bytes. Cuts are searched from the
// minimum size on, with a harder mask before the target size and an easier
// one after it, so that sizes gather around the target; the maximum size
// ends a chunk where no cut came.
//
// The publisher (tools/block-index) and the installer cut with the same
// parameters: changing any of them makes every old index useless, so the
// index names them (block_index.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ardovane::updater {

struct ChunkingParameters {
    std::size_t min_size = 16 * 1024;
    std::size_t target_size = 64 * 1024; // a power of two
    std::size_t max_size = 256 * 1024;
};

inline constexpr ChunkingParameters default_chunking{};

// The length of the first chunk of `data` (all of it when it is no longer
// than the minimum size).
std::size_t next_cut(std::span<const std::uint8_t> data, const ChunkingParameters& parameters = default_chunking);

struct ChunkSpan {
    std::uint64_t offset;
    std::uint32_t length;
};

// Every chunk of `data`, in order; empty data has no chunks.
std::vector<ChunkSpan> chunk_spans(std::span<const std::uint8_t> data,
                                   const ChunkingParameters& parameters = default_chunking);

} // namespace ardovane::updater
