#pragma once
// The host services of the page: directories, file operations, OS type,
// events, window operations, exit and relaunch. Each is a handler of the
// bridge's service table under a module name ("path", "fs", "os", "event",
// "window", "process") and the request's `cmd`.

#include <memory>
#include <optional>
#include <string>

#include "bridge/service_table.hpp"
#include "host/directories.hpp"
#include "host/scope.hpp"
#include "host/window.hpp"

namespace ardovane::host {

// What the services read, captured once at start and never changed.
struct HostContext {
    BaseDirectories directories;
    Scope scope;
    std::optional<std::string> appimage; // APPIMAGE as read at start
    std::string executable_path;         // the running executable, or empty
    WindowControl* window = nullptr;     // touched on the main thread only
    std::string window_label;
};

// The context of this process: its environment, password database entry and
// executable, with the scope built from "$HOME/*" and "$APP/*".
HostContext capture_host_context(WindowControl* window, std::string window_label);
HostContext capture_host_context(const Environment& environment, WindowControl* window, std::string window_label);

// The window operations that may run, and those refused with a text.
inline constexpr std::string_view permitted_window_operations[] = {"create", "center",    "show", "hide",
                                                                   "close",  "set_focus", "print"};
inline constexpr std::string_view refused_window_operations[] = {
    "set_decorations", "set_title",           "set_size",         "set_min_size",
    "set_max_size",    "set_position",        "set_resizable",    "maximize",
    "unmaximize",      "toggle_maximize",     "minimize",         "unminimize",
    "set_fullscreen",  "set_always_on_top",   "set_skip_taskbar", "request_user_attention",
    "set_icon",        "set_cursor_position", "set_cursor_icon",  "set_cursor_visible",
    "set_cursor_grab", "start_dragging"};

std::string refused_window_operation_text(std::string_view operation);

void register_host_services(ServiceTable& table, std::shared_ptr<const HostContext> context);

} // namespace ardovane::host
