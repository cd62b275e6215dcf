#include "blocks/chunker.hpp"

#include <array>
#include <bit>

namespace ardovane::updater {
namespace {

// 256 fixed pseudo-random values (splitmix64 from a fixed seed): part of
// the format, like the sizes.
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x41726476616E6531ULL;
    for (auto& value : table) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t mixed = state;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
        value = mixed ^ (mixed >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear();

// A mask of the top `bits` bits of the hash.
constexpr std::uint64_t top_bits(int bits) {
    return bits <= 0 ? 0 : ~0ULL << (64 - bits);
}

} // namespace

std::size_t next_cut(std::span<const std::uint8_t> data, const ChunkingParameters& parameters) {
    if (data.size() <= parameters.min_size)
        return data.size();
    std::size_t end = std::min(data.size(), parameters.max_size);
    std::size_t normal = std::min(end, parameters.target_size);
    int bits = std::countr_zero(parameters.target_size);
    const std::uint64_t hard = top_bits(bits + 1);
    const std::uint64_t easy = top_bits(bits - 1);
    std::uint64_t hash = 0;
    // The hash at a cut point covers the 64 bytes before it; start it that
    // far back so that a cut right after the minimum sees a full window.
    std::size_t index = parameters.min_size >= 64 ? parameters.min_size - 64 : 0;
    for (; index < parameters.min_size; ++index)
        hash = (hash << 1) + gear[data[index]];
    for (; index < normal; ++index) {
        hash = (hash << 1) + gear[data[index]];
        if ((hash & hard) == 0)
            return index + 1;
    }
    for (; index < end; ++index) {
        hash = (hash << 1) + gear[data[index]];
        if ((hash & easy) == 0)
            return index + 1;
    }
    return end;
}

std::vector<ChunkSpan> chunk_spans(std::span<const std::uint8_t> data, const ChunkingParameters& parameters) {
    std::vector<ChunkSpan> spans;
    spans.reserve(data.size() / parameters.target_size + 1);
    std::uint64_t offset = 0;
    while (offset < data.size()) {
        std::size_t length = next_cut(data.subspan(offset), parameters);
        spans.push_back({offset, static_cast<std::uint32_t>(length)});
        offset += length;
    }
    return spans;
}

} // namespace ardovane::updater
