#pragma once
// Which chunks of a new AppImage the running one already has, and which
// byte ranges of the new AppImage to ask the server for.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "blocks/block_index.hpp"

namespace ardovane::updater {

// Bytes [first, end) of the new AppImage: the chunks [first_chunk,
// end_chunk) of the index.
struct FetchRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::size_t first_chunk = 0;
    std::size_t end_chunk = 0;
};

struct DeltaPlan {
    // For each chunk of the index: where the old file has the same bytes.
    std::vector<std::optional<std::uint64_t>> local;
    // In file order. A range may hold chunks the old file has too, where
    // fetching the gap costs less than another request.
    std::vector<FetchRange> ranges;
    std::uint64_t fetch_bytes = 0;
};

struct RangeLimits {
    std::size_t max_ranges = 16;         // requests at most
    std::uint64_t gap_bytes = 64 * 1024; // known bytes fetched anyway to join two ranges
};

DeltaPlan plan_delta(const BlockIndex& index, std::span<const std::uint8_t> old_file, const RangeLimits& limits = {});

} // namespace ardovane::updater
