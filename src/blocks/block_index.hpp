#pragma once
// The block index of a published AppImage: its length, a hash of the whole
// file and its chunks (chunker.hpp), each with its own hash. The installer
// takes the chunks it already has from the running AppImage and asks the
// server only for the others.
//
// A text file, one record a line, each line ending in "\n":
//
//   ardovane-block-index 1
//   chunking <min> <target> <max>          chunk sizes in bytes
//   length <bytes>                         the AppImage's length
//   blake2b-512 <128 lower-case hex>       of the whole AppImage
//   chunks <count>
//   <offset> <length> <64 lower-case hex>  count lines: BLAKE2b-256 of the chunk
//
// Numbers are decimal without leading zeros. The chunks follow each other
// from offset 0 without gap or overlap and end at the length.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/chunker.hpp"

namespace ardovane::updater {

using ChunkHash = std::array<std::uint8_t, 32>;
using FileHash = std::array<std::uint8_t, 64>;

struct IndexedChunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    ChunkHash hash{};
};

struct BlockIndex {
    ChunkingParameters chunking;
    std::uint64_t length = 0;
    FileHash file_hash{};
    std::vector<IndexedChunk> chunks;
};

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes);
FileHash file_hash(std::span<const std::uint8_t> bytes);

// Cuts and hashes `bytes` with the default chunking.
BlockIndex make_block_index(std::span<const std::uint8_t> bytes);

std::string write_block_index(const BlockIndex& index);

// Reads an index; an AppImage past `max_length` bytes, chunking parameters
// other than the default ones, or any line out of form fails with the
// reason.
std::expected<BlockIndex, std::string> read_block_index(std::string_view text, std::uint64_t max_length);

} // namespace ardovane::updater
