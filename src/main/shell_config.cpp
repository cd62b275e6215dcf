/*
 * Fills the shared, read-only configuration and product information from the build settings and
 * fixed values. The version exists both as text and as three numbers parsed from it.
 */
#include "main/shell_config.hpp"

#include <charconv>

#include "main/settings.hpp"
#include "release/check.hpp"

namespace ardovane {

std::shared_ptr<const ShellConfig> make_shell_config() {
    const auto& settings = build_settings();
    auto config = std::make_shared<ShellConfig>();
    config->product_name = "Ardovane Loader";
    config->version = std::string(settings.version);
    config->identifier = "Ardovane";
    config->bundle_icons = {"icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    // Equal minimum and maximum sizes pin the window at 300 x 252. Without a title the shell uses
    // the product name, and `visible = false` keeps the window hidden until the page asks for it.
    config->window = WindowSettings{
        .label = "ArdovaneLoader",
        .url = "index.html",
        .title = std::nullopt,
        .width = 300,
        .height = 252,
        .min_width = 300,
        .min_height = 252,
        .max_width = 300,
        .max_height = 252,
        .center = true,
        .resizable = false,
        .fullscreen = false,
        .maximized = false,
        .focus = true,
        .transparent = true,
        .visible = false,
        .decorations = false,
        .always_on_top = false,
        .skip_taskbar = true,
        .file_drop_enabled = false,
    };
    config->updater = UpdateSettings{
        .active = true,
        .dialog = false,
        .endpoints = {updater::update_endpoint(settings.server_origin)},
        .keys = updater::KeyRing::from_settings(settings.update_public_key, settings.update_spare_public_keys),
    };
    config->scope_allow = {"$HOME/*", "$APP/*"};
    return config;
}

std::shared_ptr<const ProductInfo> make_product_info() {
    auto info = std::make_shared<ProductInfo>();
    info->name = "Ardovane Loader";
    info->version_text = std::string(build_settings().version);
    std::uint64_t* parts[] = {&info->version.major, &info->version.minor, &info->version.patch};
    // Both pointers look into version_text, which must not change during the parse.
    const char* at = info->version_text.data();
    const char* end = at + info->version_text.size();
    // For "3.4.1" the first round stores 3 and stops at the ".", the next stores 4, and the last
    // stores 1 and reaches the end.
    for (auto* part : parts) {
        auto [next, error] = std::from_chars(at, end, *part);
        // Parts not reached keep their 0, so "3.4" gives 3, 4, 0. Leaving at the end also keeps
        // `at` from moving past the text.
        if (error != std::errc() || next == end)
            break;
        at = next + 1; // skip the "."
    }
    info->authors = "Ardovane";
    info->description = "Some installer";
    return info;
}

} // namespace ardovane
