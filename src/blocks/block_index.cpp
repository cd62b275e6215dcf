/*
 * Builds, writes and reads the text index that describes a file as consecutive hashed chunks.
 * Building hashes the whole file and then each span the chunker returns; writing turns that into
 * lines, and reading accepts only the form that writing produces with the default chunk sizes. The
 * reader takes the records in a fixed order and stops at the first one that does not fit, with a
 * message naming the line. It checks the index against itself, not against file contents:
 * comparing hashes with real bytes is left to the caller.
 */
#include "blocks/block_index.hpp"

#include <charconv>

#include <sodium.h>

namespace ardovane::updater {
namespace {

constexpr std::string_view magic_line = "ardovane-block-index 1";

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Accepts lower-case digits only, and exactly two for each byte of `out`. "a3" gives 10 and 3, so
// 10 << 4 | 3 = 163. On failure `out` may already be partly overwritten.
bool read_hex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t index = 0; index < out.size(); ++index) {
        int high = nibble(text[2 * index]);
        int low = nibble(text[2 * index + 1]);
        if (high < 0 || low < 0)
            return false;
        out[index] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Gives every number a single spelling: "0" passes, "007" does not. from_chars takes no plus sign
// or leading space and reports overflow past 64 bits; the check of `end` rejects trailing
// characters, as in "12x".
bool read_number(std::string_view text, std::uint64_t& value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Splits at every single space, so a doubled or trailing space produces an empty part, which then
// fails the callers' count or number checks. The parts are views into the text behind `line`.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t space = line.find(' ');
        parts.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            return parts;
        line.remove_prefix(space + 1);
    }
}

// Reads lines one at a time; every line must end in "\n".
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    // Text left without a final "\n" counts as no line. The number rises only on success, so an
    // error about a missing line names the last line that was read.
    bool next(std::string_view& line) {
        std::size_t end = text_.find('\n');
        if (end == std::string_view::npos)
            return false;
        line = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        ++number_;
        return true;
    }
    bool at_end() const { return text_.empty(); }
    std::size_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t number_ = 0;
};

// "<keyword> <number>..." with exactly `count` numbers.
bool keyword_numbers(std::string_view line, std::string_view keyword, std::span<std::uint64_t> numbers) {
    // The part count is compared first, which keeps parts[index + 1] within bounds. Numbers before
    // a bad one have already been stored when this returns false.
    auto parts = fields(line);
    if (parts.size() != numbers.size() + 1 || parts[0] != keyword)
        return false;
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        if (!read_number(parts[index + 1], numbers[index]))
            return false;
    }
    return true;
}

// Lets libsodium pick its fastest BLAKE2b for this processor.
void initialise_library() {
    // A static local is initialised once, even when several threads arrive together. sodium_init()
    // returns 1 if the library was already set up, so any result from 0 up counts as ready.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

} // namespace

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes) {
    initialise_library();
    ChunkHash hash{};
    // Unkeyed BLAKE2b with a 32-byte output. The output length enters the hash itself, so this is
    // not the first half of what file_hash gives for the same bytes.
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    return hash;
}

FileHash file_hash(std::span<const std::uint8_t> bytes) {
    initialise_library();
    FileHash hash{};
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    return hash;
}

// The spans run from offset 0 to the end without gaps, which is what read_block_index later
// demands. Empty input gives length 0 and no chunks, but still a file hash.
BlockIndex make_block_index(std::span<const std::uint8_t> bytes) {
    BlockIndex index;
    index.length = bytes.size();
    index.file_hash = file_hash(bytes);
    for (const ChunkSpan& span : chunk_spans(bytes, index.chunking))
        index.chunks.push_back({span.offset, span.length, chunk_hash(bytes.subspan(span.offset, span.length))});
    return index;
}

std::string write_block_index(const BlockIndex& index) {
    std::string text(magic_line);
    // Each header record starts with the "\n" that ends the one before it. The "chunks" record
    // also adds its own, so the text ends in a line break even with no chunks.
    text += "\nchunking " + std::to_string(index.chunking.min_size) + " " + std::to_string(index.chunking.target_size) +
            " " + std::to_string(index.chunking.max_size);
    text += "\nlength " + std::to_string(index.length);
    text += "\nblake2b-512 " + hex(index.file_hash);
    text += "\nchunks " + std::to_string(index.chunks.size()) + "\n";
    for (const IndexedChunk& chunk : index.chunks)
        text += std::to_string(chunk.offset) + " " + std::to_string(chunk.length) + " " + hex(chunk.hash) + "\n";
    return text;
}

std::expected<BlockIndex, std::string> read_block_index(std::string_view text, std::uint64_t max_length) {
    Lines lines(text);
    std::string_view line;
    // Captures `lines` by reference, so the message carries the line number at the time of the
    // failure.
    auto bad = [&](std::string_view what) {
        return std::unexpected("line " + std::to_string(lines.number()) + " of the block index: " + std::string(what));
    };
    if (!lines.next(line) || line != magic_line)
        return std::unexpected(std::string("the block index does not begin with \"") + std::string(magic_line) + "\"");

    BlockIndex index;
    std::array<std::uint64_t, 3> sizes{};
    if (!lines.next(line) || !keyword_numbers(line, "chunking", sizes))
        return bad("expected \"chunking <min> <target> <max>\"");
    // Since the sizes must equal the defaults, index.chunking already holds them and is not
    // assigned.
    if (sizes[0] != default_chunking.min_size || sizes[1] != default_chunking.target_size ||
        sizes[2] != default_chunking.max_size)
        return bad("made with other chunk sizes than this loader cuts");

    std::array<std::uint64_t, 1> length{};
    if (!lines.next(line) || !keyword_numbers(line, "length", length))
        return bad("expected \"length <bytes>\"");
    // Checked before the chunk count is read, because the limit on the count is derived from this
    // length.
    if (length[0] > max_length)
        return bad("the AppImage's length " + std::to_string(length[0]) + " is past the limit of " +
                   std::to_string(max_length) + " bytes");
    index.length = length[0];

    // The prefix test must come first: substr throws when the line is shorter than the prefix.
    if (!lines.next(line) || !line.starts_with("blake2b-512 ") ||
        !read_hex(line.substr(std::string_view("blake2b-512 ").size()), index.file_hash))
        return bad("expected \"blake2b-512 <128 hex digits>\"");

    std::array<std::uint64_t, 1> count{};
    if (!lines.next(line) || !keyword_numbers(line, "chunks", count))
        return bad("expected \"chunks <count>\"");
    // Every chunk but the last is at least the minimum size.
    if (count[0] > index.length / default_chunking.min_size + 1 || (count[0] == 0) != (index.length == 0))
        return bad("the chunk count " + std::to_string(count[0]) + " does not fit the length");

    // The count has been bounded by the length, so a short text cannot ask for an unlimited
    // reservation. For 100000 bytes, 100000 / 16384 + 1 allows at most 7 chunks.
    index.chunks.reserve(count[0]);
    std::uint64_t offset = 0;
    for (std::uint64_t number = 0; number < count[0]; ++number) {
        if (!lines.next(line))
            return bad("the index ends before its last chunk");
        auto parts = fields(line);
        std::uint64_t chunk_offset = 0, chunk_length = 0;
        IndexedChunk chunk;
        if (parts.size() != 3 || !read_number(parts[0], chunk_offset) || !read_number(parts[1], chunk_length) ||
            !read_hex(parts[2], chunk.hash))
            return bad("expected \"<offset> <length> <64 hex digits>\"");
        if (chunk_offset != offset)
            return bad("the chunk begins at " + std::to_string(chunk_offset) + " instead of " + std::to_string(offset));
        // `offset` never exceeds index.length, as each accepted chunk fits in what remains, so the
        // subtraction cannot wrap. With length 100000 and offset 90000, a chunk of 10001 is
        // refused. The maximum size also ensures that the length fits the 32-bit field below.
        if (chunk_length == 0 || chunk_length > default_chunking.max_size || chunk_length > index.length - offset)
            return bad("the chunk length " + std::to_string(chunk_length) + " is out of range");
        chunk.offset = chunk_offset;
        chunk.length = static_cast<std::uint32_t>(chunk_length);
        offset += chunk_length;
        index.chunks.push_back(chunk);
    }
    // The loop only prevents chunks from running past the length; this catches a list that stops
    // short of it.
    if (offset != index.length)
        return bad("the chunks end at " + std::to_string(offset) + ", not at the length " +
                   std::to_string(index.length));
    // Even one extra blank line is refused here.
    if (!lines.at_end())
        return std::unexpected(std::string("the block index goes on after its last chunk"));
    return index;
}

} // namespace ardovane::updater
