/*
 * Checks that page files stored as brotli streams are found by address, unpacked and given a media
 * type. The fixture directory on disk is the reference: served bodies, the keys of the table and
 * its stored streams are all compared with it. Most serving tests go through serve, which collects
 * the error lines beside the answer, while the failure tests also build small tables of their own.
 * The last tests run the generator as a child process and look at its output files or its exit
 * status.
 */
#include "assets/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ardovane::assets::Asset;
using ardovane::assets::page_assets;
using ardovane::assets::serve_page_asset;

// The build has to define this macro as the path of the fixture directory, the same one the
// embedded table is generated from, or the comparisons below fail.
const fs::path fixture_page = ARDOVANE_FIXTURE_PAGE;

// Binary mode keeps the bytes as they are on disk. A file that does not open is recorded as a
// failure, but the function still returns, with an empty string, because a fatal assertion cannot
// be used in a function that returns a value.
std::string read_file(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    EXPECT_TRUE(input) << path;
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The default quality and window have to match those of the generator, since the table test
// compares its streams byte for byte with the result of this function.
std::string compress(std::string_view content, int quality = 11, int window = 24) {
    std::string output(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    // The encoder reads this as the capacity of the buffer and overwrites it with the number of
    // bytes written, to which the output is then cut.
    std::size_t size = output.size();
    bool done = BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(output.data()));
    EXPECT_TRUE(done);
    output.resize(size);
    return output;
}

// The result only refers to the text. Whoever puts it in a table must keep the compressed string
// in a variable that lives as long as the table does.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Served {
    std::string body;
    std::string media_type;
    std::vector<std::string> lines;
};

// Each line is copied, because the sink gets only a view of it. When there is no answer the
// collected lines are lost with the local result, so a test that needs both has to call
// serve_page_asset itself.
std::optional<Served> serve(std::string_view address, std::span<const Asset> table = page_assets()) {
    Served served;
    auto answer = serve_page_asset(address, table, [&](std::string_view line) { served.lines.emplace_back(line); });
    if (!answer)
        return std::nullopt;
    served.body = std::move(answer->body);
    served.media_type = std::move(answer->media_type);
    return served;
}

// ---- serving: requested address -> asset, media type, error line ----------

struct ServingCase {
    std::string address;
    std::string file; // below the fixture page
    std::string media_type;
    std::string line; // the one error line, or empty for none
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// ServingCase. With it a failing case is shown by its address.
void PrintTo(const ServingCase& serving, std::ostream* out) {
    *out << serving.address;
}

class Serving : public testing::TestWithParam<ServingCase> {};

TEST_P(Serving, AnswersWithTheAssetAndItsMediaType) {
    const ServingCase& expected = GetParam();
    auto served = serve(expected.address);
    // Stops the test here, as the lines below dereference the answer.
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, read_file(fixture_page / expected.file));
    EXPECT_EQ(served->media_type, expected.media_type);
    if (expected.line.empty())
        EXPECT_TRUE(served->lines.empty());
    else
        EXPECT_EQ(served->lines, std::vector<std::string>{expected.line});
}

const std::string origin = "ardovane://localhost";
const std::string script = "static/js/main.1a2b3c4d.js";

// The expected lines and files show the order of the fallbacks. For "/docs" the line names
// docs.html, which the fixture lacks, and the answer is docs/index.html; for "/no/such/file.js" no
// candidate exists and the document index.html is served. The line names only the first candidate,
// even when a later one is used. The lone byte E9 is not UTF-8 and becomes U+FFFD in the line,
// while C3 A9 decodes to é and finds its file.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Serving,
    testing::Values(
        // The document.
        ServingCase{origin, "index.html", "text/html", ""}, ServingCase{origin + "/", "index.html", "text/html", ""},
        ServingCase{origin + "/index.html", "index.html", "text/html", ""},
        ServingCase{origin + "?query#fragment", "index.html", "text/html", ""},
        // Query and fragment are cut, whichever comes first.
        ServingCase{origin + "/" + script + "?q#f", script, "text/javascript", ""},
        ServingCase{origin + "/" + script + "#f?q", script, "text/javascript", ""},
        ServingCase{origin + "/" + script + "/", script, "text/javascript", ""},
        // Media types by extension.
        ServingCase{origin + "/manifest.json", "manifest.json", "application/json", ""},
        ServingCase{origin + "/static/css/main.5e6f7a8b.css", "static/css/main.5e6f7a8b.css", "text/css", ""},
        ServingCase{origin + "/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon", ""},
        ServingCase{origin + "/robots.txt", "robots.txt", "text/html", ""},
        ServingCase{origin + "/" + script + ".map", script + ".map", "text/html", ""},
        ServingCase{origin + "/" + script + ".LICENSE.txt", script + ".LICENSE.txt", "text/html", ""},
        // Media types by content, before the extension.
        ServingCase{origin + "/static/media/Manrope-SemiBold.0a1b2c3d.ttf",
                    "static/media/Manrope-SemiBold.0a1b2c3d.ttf", "application/font-sfnt", ""},
        ServingCase{origin + "/static/media/background.9f8e7d6c.png", "static/media/background.9f8e7d6c.png",
                    "image/png", ""},
        ServingCase{origin + "/static/media/loading.5a4b3c2d.gif", "static/media/loading.5a4b3c2d.gif", "image/gif",
                    ""},
        ServingCase{origin + "/static/media/picture.bin", "static/media/picture.bin", "image/png", ""},
        ServingCase{origin + "/notes/snippet.json", "notes/snippet.json", "text/html", ""},
        // An SVG is never judged by its content (it opens with a comment tag).
        ServingCase{origin + "/icon.svg", "icon.svg", "image/svg+xml", ""},
        // Percent-decoding.
        ServingCase{origin + "/notes/read%20me.json", "notes/read me.json", "application/json", ""},
        ServingCase{origin + "/caf%C3%A9.txt", "caf\u00e9.txt", "text/html", ""},
        ServingCase{origin + "/caf%c3%a9.txt", "caf\u00e9.txt", "text/html", ""},
        // Fallbacks: only the first one reports.
        ServingCase{origin + "/about", "about.html", "text/html", "Asset `about` not found; fallback to about.html"},
        ServingCase{origin + "/docs", "docs/index.html", "text/html", "Asset `docs` not found; fallback to docs.html"},
        ServingCase{origin + "/docs/", "docs/index.html", "text/html", "Asset `docs` not found; fallback to docs.html"},
        ServingCase{origin + "/no/such/file.js", "index.html", "text/html",
                    "Asset `no/such/file.js` not found; fallback to no/such/file.js.html"},
        ServingCase{origin + "/caf%E9.txt", "index.html", "text/html",
                    "Asset `caf\uFFFD.txt` not found; fallback to caf\uFFFD.txt.html"},
        // Addresses outside the page's origin have an empty path.
        ServingCase{"https://localhost/" + script, "index.html", "text/html", ""},
        ServingCase{"ardovane:/" + script, "index.html", "text/html", ""}));

// ---- failures ------------------------------------------------------------

TEST(ServingFailure, NoDocumentMeansNoAnswer) {
    // With an empty table even the last fallback, the document, is not found.
    EXPECT_FALSE(serve("ardovane://localhost/", {}));

    // Kept in a variable because the table below only refers to these bytes.
    const std::string script_body = compress("let x = 1;");
    const Asset only_script[] = {{"/main.js", bytes_of(script_body)}};
    Served served;
    // Called directly and not through serve, which would drop the lines along with the missing
    // answer.
    auto answer = serve_page_asset("ardovane://localhost/missing", only_script,
                                   [&](std::string_view line) { served.lines.emplace_back(line); });
    EXPECT_FALSE(answer);
    // Several fallbacks fail here, yet a single line is reported.
    EXPECT_EQ(served.lines.size(), 1u);
    EXPECT_TRUE(serve("ardovane://localhost/main.js", only_script));
}

TEST(ServingFailure, DamagedStreamIsAnError) {
    const std::string document = compress("<!doctype html><html></html>");
    const std::string truncated = document.substr(0, document.size() / 2);
    const std::string garbage = "\xff\xff\xff\xff not brotli";
    // Both streams are stored under the key of the document, so the lookup succeeds and the
    // missing answer comes from the decompression.
    for (const std::string& stored : {truncated, garbage}) {
        const Asset table[] = {{"/index.html", bytes_of(stored)}};
        EXPECT_FALSE(serve("ardovane://localhost", table));
    }
}

TEST(ServingFailure, MissingErrorLineSinkIsAllowed) {
    // The address is not in the table, so this request has a line to report and really meets the
    // null sink.
    auto answer = serve_page_asset("ardovane://localhost/nothing", page_assets(), nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, read_file(fixture_page / "index.html"));
}

// ---- decompression -------------------------------------------------------

TEST(Decompression, GrowsPastTheFirstGuess) {
    // Compresses far better than the first guess of the output size.
    const std::string zeros(3 * 1024 * 1024, '\0');
    const std::string stored = compress(zeros, 5, 22);
    // Guards the premise of the test: the stream must be smaller than a sixteenth of the 3 MiB of
    // content, 196608 bytes, or the output might fit without growing.
    ASSERT_LT(stored.size() * 16, zeros.size());
    auto body = ardovane::assets::decompress(bytes_of(stored));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, zeros);

    // The temporary string from compress lives until the end of this statement, so the view of it
    // is valid during the call. An empty body is a success and differs from no result.
    auto empty = ardovane::assets::decompress(bytes_of(compress("")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// ---- the generated table -------------------------------------------------

std::vector<std::string> fixture_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(fixture_page)) {
        // Directories are visited too but have no key. A file static/js/a.js gives the key
        // "/static/js/a.js", with forward slashes on every platform.
        if (entry.is_regular_file())
            keys.push_back("/" + entry.path().lexically_relative(fixture_page).generic_string());
    }
    // Directory iteration has no fixed order, so the keys are sorted before they are compared with
    // the table.
    std::ranges::sort(keys);
    return keys;
}

TEST(EmbeddedTable, HoldsEveryFileCompressedAtQuality11) {
    std::vector<std::string> keys;
    for (const Asset& asset : page_assets()) {
        keys.emplace_back(asset.key);
        // The leading slash of the key is cut off, because joining a path with an absolute one
        // would discard the fixture directory.
        const std::string content = read_file(fixture_page / asset.key.substr(1));
        auto body = ardovane::assets::decompress(asset.brotli);
        ASSERT_TRUE(body) << asset.key;
        EXPECT_EQ(*body, content) << asset.key;
        // Equal bytes need the same quality, window and mode, and also an encoder that behaves
        // like the one the generator used.
        const std::string expected = compress(content);
        EXPECT_TRUE(std::ranges::equal(asset.brotli, bytes_of(expected))) << asset.key;
    }
    // In byte order of the keys, each file once.
    EXPECT_EQ(keys, fixture_keys());
}

TEST(EmbeddedTable, GeneratorOutputIsDeterministic) {
    const fs::path work = fs::path(testing::TempDir()) / "embed-assets-determinism";
    // Clears what an earlier run may have left when an assertion ended it before its own cleanup.
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> units;
    std::vector<std::string> blobs;
    for (std::string run : {"1", "2"}) {
        const fs::path unit = work / ("table" + run + ".cpp");
        // The blob has the same path in both runs, so it is read back before the next run
        // overwrites it. The unit has a path of its own per run; equal units therefore also show
        // that its output path is not written into it.
        const fs::path blob = work / "table.bin";
        // The single quotes keep paths with spaces together when the shell splits the command.
        const std::string command = std::string("'") + ARDOVANE_EMBED_ASSETS + "' '" + fixture_page.string() +
                                    "' fixture '" + unit.string() + "' '" + blob.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        units.push_back(read_file(unit));
        blobs.push_back(read_file(blob));
    }
    EXPECT_EQ(units[0], units[1]);
    EXPECT_EQ(blobs[0], blobs[1]);
    fs::remove_all(work);
}

TEST(EmbeddedTable, GeneratorRefusesAMissingDirectory) {
    const fs::path work = fs::path(testing::TempDir()) / "embed-assets-missing";
    // The error output is discarded since the failure is expected; only the exit status counts.
    const std::string command = std::string("'") + ARDOVANE_EMBED_ASSETS + "' '" + (work / "absent").string() +
                                "' x '" + (work / "x.cpp").string() + "' '" + (work / "x.bin").string() +
                                "' 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
}

} // namespace
