// Page-scheme requests: the input is a requested address, served from a small
// table (compressed here at start, as the embedding tool does). Also feeds the
// raw input to the percent decoding and the media-type sniffing. Checks: the
// decoded path is valid UTF-8, every request is answered with one of the
// table's bodies, and the media type is one of the known ones.
#include "assets/assets.hpp"
#include "fuzz_support.hpp"
#include "text/percent_decode.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <set>

using namespace ardovane::assets;

namespace {

struct Fixture {
    std::vector<std::string> keys;
    std::vector<std::string> bodies;
    std::vector<std::vector<unsigned char>> compressed;
    std::vector<Asset> table;

    void add(std::string key, std::string body) {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
        std::size_t length = out.size();
        bool done = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                          reinterpret_cast<const std::uint8_t*>(body.data()), &length, out.data());
        fuzzing::require(done, "compress a fixture asset");
        out.resize(length);
        keys.push_back(std::move(key));
        bodies.push_back(std::move(body));
        compressed.push_back(std::move(out));
    }

    Fixture() {
        add("/index.html", "<!DOCTYPE html><html><body><div id=\"root\"></div></body></html>");
        add("/about.html", "<html><p>about</p></html>");
        add("/docs/index.html", "<!-- docs --><p>docs</p>");
        add("/static/js/main.1a2b3c4d.js", "console.log('page')");
        add("/static/css/main.5e6f7a8b.css", "body{margin:0}");
        add("/static/media/background.9f8e7d6c.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
        add("/static/media/loading.5a4b3c2d.gif", "GIF89a\x01\x00\x01\x00");
        add("/static/media/Manrope-SemiBold.0a1b2c3d.ttf", std::string("\0\x01\0\0\0\x10", 6));
        add("/notes/read me.json", "{\"a\":1}");
        add("/caf\xC3\xA9.txt", "plain text");
        add("/icon.svg", "<html>not judged by content</html>");
        add("/manifest.json", "{}");
        for (std::size_t index = 0; index < keys.size(); ++index)
            table.push_back(Asset{keys[index], compressed[index]});
    }
};

const std::set<std::string_view> media_types = {"application/octet-stream",
                                                "text/css",
                                                "text/csv",
                                                "text/html",
                                                "image/vnd.microsoft.icon",
                                                "text/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/rtf",
                                                "image/svg+xml",
                                                "video/mp4",
                                                "image/png",
                                                "image/gif",
                                                "application/font-sfnt"};

bool is_utf8(std::string_view text) {
    // GLib refuses NUL inside a counted text; for a path it is a character.
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\0', ' ');
    return g_utf8_validate(copy.data(), static_cast<gssize>(copy.size()), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    auto text = fuzzing::as_text(data, size);

    auto decoded = ardovane::percent_decode_lossy(text);
    fuzzing::require(is_utf8(decoded), "percent decoding gives valid UTF-8");
    auto path = path_of_address(text);
    fuzzing::require(is_utf8(path), "the looked-up path is valid UTF-8");

    std::size_t lines = 0;
    auto served = serve_page_asset(text, fixture.table, [&](std::string_view) { ++lines; });
    fuzzing::require(served.has_value(), "every request is served while index.html is in the table");
    fuzzing::require(lines <= 1, "at most one line on standard error per request");
    bool known_body = false;
    for (const auto& body : fixture.bodies)
        known_body = known_body || body == served->body;
    fuzzing::require(known_body, "the body is one of the table's assets");
    fuzzing::require(media_types.contains(served->media_type), "a known media type");

    // The sniffing on outside content, with the input split into path and body.
    auto pieces = fuzzing::split(text, std::string_view("\0", 1), 2);
    auto sniffed = media_type_of(pieces.front(), pieces.back());
    fuzzing::require(media_types.contains(sniffed), "a known media type for any content");
    return 0;
}
