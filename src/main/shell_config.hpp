#pragma once
// The compiled-in configuration: built once at start, never changed, shared
// read-only by the bridge, the host services and the updater.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signing/key_ring.hpp"

namespace ardovane {

struct ProductInfo {
    std::string name;
    struct Version {
        std::uint64_t major = 0, minor = 0, patch = 0;
    } version;
    std::string version_text;
    std::string authors;
    std::string description;
};

struct WindowSettings {
    std::string label;
    std::string url;
    std::optional<std::string> title;
    double width, height;
    double min_width, min_height;
    double max_width, max_height;
    bool center, resizable, fullscreen, maximized, focus, transparent, visible, decorations, always_on_top,
        skip_taskbar, file_drop_enabled;
};

struct UpdateSettings {
    bool active;
    bool dialog;
    std::vector<std::string> endpoints; // stored percent-encoded
    updater::KeyRing keys;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier; // names the application directory
    std::vector<std::string> bundle_icons;
    WindowSettings window;
    UpdateSettings updater;
    std::vector<std::string> scope_allow; // file-system scope patterns
};

std::shared_ptr<const ShellConfig> make_shell_config();
std::shared_ptr<const ProductInfo> make_product_info();

// The 128 x 128 RGBA window icon (65,536 bytes), generated from the bundle icon.
struct WindowIcon {
    const unsigned char* rgba;
    int width, height;
};
WindowIcon window_icon();

} // namespace ardovane
