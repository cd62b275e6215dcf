#pragma once
// The page compiled into the program: a read-only table of Brotli-compressed
// files, and the procedure that answers a request of the page scheme from it.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ardovane::assets {

// Origin of the page scheme; the window loads it bare.
inline constexpr std::string_view page_origin = "ardovane://localhost";

// One file of the page. The key is its path below the page's root with a
// leading "/", e.g. "/static/js/main.4f9d6e73.js"; the bytes are a complete
// Brotli stream of its content.
struct Asset {
    std::string_view key;
    std::span<const unsigned char> brotli;
};

// The page of this program, defined by the unit that tools/embed-assets
// generates for one build variant. Constant for the life of the process.
std::span<const Asset> page_assets();

struct ServedAsset {
    std::string body;
    std::string media_type;
};

// Answers one request of the page scheme. `address` is the full requested
// address ("ardovane://localhost/static/js/x.js?a#b"). A path that is not in
// the table falls back to "<path>.html", "<path>/index.html" and finally
// "index.html"; the first fallback reports one line (without a line break)
// through `error_line`. Fails only when not even "index.html" is in the table
// or an asset's stream is damaged.
std::expected<ServedAsset, std::string> serve_page_asset(std::string_view address, std::span<const Asset> table,
                                                         const std::function<void(std::string_view)>& error_line);

// Pieces of the procedure above, for the tests and the benchmark.
std::string path_of_address(std::string_view address);
std::expected<std::string, std::string> decompress(std::span<const unsigned char> brotli);
std::string_view media_type_of(std::string_view path, std::string_view content);

} // namespace ardovane::assets
