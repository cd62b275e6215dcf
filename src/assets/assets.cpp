/*
 * Answers a page request from a table of Brotli-compressed files. The address is reduced to a path
 * without origin, query or leading slash, and that path is looked up directly and then through a
 * chain of fallbacks. The entry found is decompressed in full, because the media type is judged
 * from the decompressed bytes first and from the extension of the requested path second. Nothing
 * is cached between calls: each request decompresses its file again.
 */
#include "assets/assets.hpp"

#include "text/percent_decode.hpp"
#include "text/utf8.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace ardovane::assets {

namespace {

// Keys start with "/" while `path` does not, so "index.html" matches the key "/index.html". The
// size comparison comes first and guarantees at least one character before front() is called. The
// result points into `table` and is null when nothing matches.
const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
    auto found = std::ranges::find_if(table, [&](const Asset& asset) {
        return asset.key.size() == path.size() + 1 && asset.key.front() == '/' && asset.key.substr(1) == path;
    });
    return found == table.end() ? nullptr : &*found;
}

bool is_html_whitespace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f';
}

// Changes ASCII letters only and does not depend on the locale. The tag list is in upper case
// because only the content passes through here.
char to_upper(char byte) {
    return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
}

// An HTML document: after optional whitespace, one of the usual leading tags,
// any letter case, closed by a space or ">".
bool looks_like_html(std::string_view content) {
    static constexpr std::array<std::string_view, 17> tags = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
    };
    auto start = std::ranges::find_if_not(content, is_html_whitespace);
    content.remove_prefix(static_cast<std::size_t>(start - content.begin()));
    return std::ranges::any_of(tags, [&](std::string_view tag) {
        // The content must be longer than the tag, since the byte after it is examined too. For
        // "<br>" the entry "<B" fails because "r" follows, and the search goes on to "<BR", which
        // matches.
        if (content.size() <= tag.size())
            return false;
        for (std::size_t index = 0; index < tag.size(); ++index) {
            if (to_upper(content[index]) != tag[index])
                return false;
        }
        char after = content[tag.size()];
        return after == ' ' || after == '>';
    });
}

std::optional<std::string_view> media_type_by_content(std::string_view content) {
    if (content.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (content.starts_with("GIF87a") || content.starts_with("GIF89a"))
        return "image/gif";
    // The length is given because the signature begins with a NUL; built from the bare literal,
    // the view would be empty and every content would match.
    if (content.starts_with(std::string_view("\x00\x01\x00\x00\x00", 5)))
        return "application/font-sfnt";
    if (looks_like_html(content))
        return "text/html";
    return std::nullopt;
}

std::string_view media_type_by_extension(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view media_type;
    };
    static constexpr std::array<Entry, 12> extensions = {{
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
    }};
    // The last dot of the whole path counts, even one in a directory: "v1.2/page" yields the
    // extension "2/page", which is unknown and so gives text/html. The comparison is
    // case-sensitive.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "text/html";
    std::string_view extension = path.substr(dot + 1);
    auto found = std::ranges::find(extensions, extension, &Entry::extension);
    return found == extensions.end() ? "text/html" : found->media_type;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::string path_of_address(std::string_view address) {
    // Query and fragment are cut before percent-decoding, so an encoded "?" (%3F) stays part of
    // the path. An address outside the page origin is left with an empty path and therefore ends
    // up as index.html.
    std::string_view path = address.substr(0, address.find_first_of("?#"));
    if (path.starts_with(page_origin))
        path.remove_prefix(page_origin.size());
    else
        path = {};
    // Drops one trailing slash: "/docs/" becomes "docs" in the end, and the origin followed by "/"
    // alone becomes index.html.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty())
        return "index.html";
    // Normally the "/" after the origin; a whole character in any case.
    decoded.erase(0, decode_utf8_character(decoded).length);
    return decoded;
}

std::expected<std::string, std::string> decompress(std::span<const unsigned char> brotli) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return std::unexpected("cannot create a Brotli decoder");
    // The first size is a guess of four times the input. The minimum of 1024 matters for tiny or
    // empty input, because doubling a size of zero would never make room.
    std::string output(std::max<std::size_t>(brotli.size() * 4, 1024), '\0');
    std::size_t available_in = brotli.size();
    const std::uint8_t* next_in = brotli.data();
    std::size_t written = 0;
    while (true) {
        std::size_t available_out = output.size() - written;
        // Computed anew on each pass, since resize() may move the buffer. `written` carries the
        // position over, while the input pointer and count are advanced by the decoder itself.
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data()) + written;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = output.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            output.resize(written);
            return output;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            output.resize(output.size() * 2);
            continue;
        }
        // The whole input was offered from the first call, so a request for more means that the
        // stream stops before its end.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return std::unexpected("truncated Brotli stream");
        return std::unexpected(std::string("damaged Brotli stream: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

std::string_view media_type_of(std::string_view path, std::string_view content) {
    // An SVG may open with "<!--", which the content check would report as text/html; going by the
    // extension gives image/svg+xml.
    if (!path.ends_with(".svg")) {
        if (auto by_content = media_type_by_content(content))
            return *by_content;
    }
    return media_type_by_extension(path);
}

std::expected<ServedAsset, std::string> serve_page_asset(std::string_view address, std::span<const Asset> table,
                                                         const std::function<void(std::string_view)>& error_line) {
    std::string path = path_of_address(address);
    const Asset* asset = find_asset(table, path);
    if (!asset) {
        // An empty std::function throws when called, hence the test. The line is reported once,
        // before the first fallback, even if a later one succeeds.
        if (error_line)
            error_line("Asset `" + path + "` not found; fallback to " + path + ".html");
        asset = find_asset(table, path + ".html");
    }
    if (!asset)
        asset = find_asset(table, path + "/index.html");
    if (!asset)
        asset = find_asset(table, "index.html");
    if (!asset)
        return std::unexpected("asset not found: " + path);
    auto body = decompress(asset->brotli);
    if (!body)
        return std::unexpected(std::string(asset->key) + ": " + body.error());
    // Uses the requested path, not the key of the entry found, so a fallback page is typed by its
    // content first. This has to happen before `body` is moved into the result.
    std::string media_type(media_type_of(path, *body));
    return ServedAsset{std::move(*body), std::move(media_type)};
}

} // namespace ardovane::assets
