// The table built from the real page: every file the document and the style
// sheet name is in it, and each asset is served under its own key with the
// media type the web view needs.

#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using ardovane::assets::page_assets;
using ardovane::assets::page_origin;

struct Served {
    std::string body;
    std::string media_type;
    std::vector<std::string> lines;
};

// Puts the origin in front of the path, so an empty path asks for the document. A missing answer
// is recorded as a failure and gives an empty result, which lets the caller go on to the next
// asset.
Served serve(std::string_view path) {
    Served served;
    auto answer = ardovane::assets::serve_page_asset(std::string(page_origin) + std::string(path), page_assets(),
                                                     [&](std::string_view line) { served.lines.emplace_back(line); });
    EXPECT_TRUE(answer) << path;
    if (answer) {
        served.body = std::move(answer->body);
        served.media_type = std::move(answer->media_type);
    }
    return served;
}

// Returns the first capture group of every match, so the pattern must have one. The
// default-constructed iterator marks the end.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern); match != std::sregex_iterator(); ++match)
        found.push_back((*match)[1].str());
    return found;
}

TEST(PageTable, EveryAssetIsServedUnderItsKeyWithItsMediaType) {
    const std::map<std::string, std::string> by_extension = {
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"css", "text/css"},
        {"ttf", "application/font-sfnt"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"map", "text/html"},
        {"txt", "text/html"},
    };
    ASSERT_FALSE(page_assets().empty());
    for (const auto& asset : page_assets()) {
        std::string key(asset.key);
        Served served = serve(key);
        // A line would mean that the key was missed and a fallback served, perhaps with a body
        // that looks valid.
        EXPECT_TRUE(served.lines.empty()) << key;
        EXPECT_FALSE(served.body.empty()) << key;
        // Takes what follows the last dot, so "main.js.map" is looked up as "map". Without a dot,
        // rfind gives npos, adding 1 wraps to 0, and the whole key is looked up and not found.
        auto extension = by_extension.find(key.substr(key.rfind('.') + 1));
        ASSERT_NE(extension, by_extension.end()) << "unexpected file in the page: " << key;
        EXPECT_EQ(served.media_type, extension->second) << key;
    }
}

TEST(PageTable, DocumentAndStyleSheetReferToAssetsOfTheTable) {
    Served document = serve("");
    EXPECT_EQ(document.media_type, "text/html");
    EXPECT_TRUE(document.lines.empty());
    // Only references that begin with a slash are taken. The delimiter "re" is needed because the
    // pattern itself contains a closing parenthesis followed by a quote, which would end a plain
    // raw string.
    const std::vector<std::string> references = matches(document.body, std::regex(R"re((?:src|href)="(/[^"]*)")re"));
    ASSERT_FALSE(references.empty());

    bool script = false;
    bool style_sheet = false;
    for (const std::string& reference : references) {
        Served served = serve(reference);
        EXPECT_TRUE(served.lines.empty()) << reference << " is not in the table";
        std::regex media_references;
        if (served.media_type == "text/javascript") {
            script = true;
            media_references = std::regex(R"re(["'`](/static/[^"'`]*)["'`])re");
        } else if (served.media_type == "text/css") {
            style_sheet = true;
            media_references = std::regex(R"re(url\(["']?(/[^"')]*))re");
        } else {
            // Other references, such as icons, are only checked for being in the table.
            continue;
        }
        for (const std::string& url : matches(served.body, media_references)) {
            Served media = serve(url);
            EXPECT_TRUE(media.lines.empty()) << url << " is not in the table";
            // A missing file is answered with a fallback page as text/html, so this type would be
            // wrong for a font or a picture.
            EXPECT_NE(media.media_type, "text/html") << url;
        }
    }
    // Without these two checks the test would pass even if no script or style sheet had been
    // searched for media.
    EXPECT_TRUE(script);
    EXPECT_TRUE(style_sheet);
}

} // namespace
