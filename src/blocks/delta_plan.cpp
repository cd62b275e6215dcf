/*
 * Hashes every chunk of the old file into a map, then walks the new file's index in order: a chunk
 * whose hash is in the map gets its old offset in `local`, another gets nullopt and goes into a
 * byte range to fetch. The ranges are then joined in two passes that work on the same list.
 * `fetch_bytes` is summed last, because each join adds the bytes of the gap it closes.
 */
#include "blocks/delta_plan.hpp"

#include <algorithm>
#include <unordered_map>

namespace ardovane::updater {
namespace {

// The leading bytes of a chunk hash are already well mixed, so they serve as the bucket value; the
// map still compares whole hashes.
struct HashKey {
    std::size_t operator()(const ChunkHash& hash) const {
        std::size_t value = 0;
        for (std::size_t index = 0; index < sizeof value; ++index)
            value = value << 8 | hash[index];
        return value;
    }
};

} // namespace

DeltaPlan plan_delta(const BlockIndex& index, std::span<const std::uint8_t> old_file, const RangeLimits& limits) {
    std::unordered_map<ChunkHash, std::uint64_t, HashKey> have;
    // emplace keeps the first offset when the old file repeats a chunk.
    for (const ChunkSpan& span : chunk_spans(old_file, index.chunking))
        have.emplace(chunk_hash(old_file.subspan(span.offset, span.length)), span.offset);

    DeltaPlan plan;
    plan.local.reserve(index.chunks.size());
    for (std::size_t number = 0; number < index.chunks.size(); ++number) {
        const IndexedChunk& chunk = index.chunks[number];
        auto found = have.find(chunk.hash);
        // A hash match of another length cannot be the same bytes.
        if (found != have.end() && found->second + chunk.length <= old_file.size()) {
            plan.local.push_back(found->second);
            continue;
        }
        plan.local.push_back(std::nullopt);
        // Equal numbers mean the chunk just before was missing too, so its range grows instead of
        // a new one starting.
        if (!plan.ranges.empty() && plan.ranges.back().end_chunk == number) {
            plan.ranges.back().end += chunk.length;
            plan.ranges.back().end_chunk = number + 1;
        } else {
            plan.ranges.push_back({chunk.offset, chunk.offset + chunk.length, number, number + 1});
        }
    }

    // Join neighbours across small gaps, then across the smallest gaps until
    // few enough requests are left.
    auto join = [&](std::size_t left) {
        plan.ranges[left].end = plan.ranges[left + 1].end;
        plan.ranges[left].end_chunk = plan.ranges[left + 1].end_chunk;
        plan.ranges.erase(plan.ranges.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    };
    auto gap = [&](std::size_t left) { return plan.ranges[left + 1].first - plan.ranges[left].end; };
    // `left` stays put after a join, since the widened range has a new neighbour to test.
    for (std::size_t left = 0; left + 1 < plan.ranges.size();) {
        if (gap(left) <= limits.gap_bytes)
            join(left);
        else
            ++left;
    }
    // The floor of 1 matters for a limit of 0: a single range has no neighbour to join with.
    while (plan.ranges.size() > std::max<std::size_t>(limits.max_ranges, 1)) {
        std::size_t smallest = 0;
        for (std::size_t left = 1; left + 1 < plan.ranges.size(); ++left) {
            // The strict comparison lets the leftmost of equal gaps win.
            if (gap(left) < gap(smallest))
                smallest = left;
        }
        join(smallest);
    }
    for (const FetchRange& range : plan.ranges)
        plan.fetch_bytes += range.end - range.first;
    return plan;
}

} // namespace ardovane::updater
