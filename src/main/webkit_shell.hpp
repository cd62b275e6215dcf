#pragma once
// The GTK/WebKit adapter: the only place that includes toolkit headers. It
// creates the window and its web view, feeds page messages to the Router,
// drains the Outbox on the main loop, serves the page scheme and carries out
// window operations. Everything it does runs on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/channel_names.hpp"
#include "bridge/outbox.hpp"
#include "host/window.hpp"
#include "main/shell_config.hpp"

namespace ardovane {

class WebKitShell final : public host::WindowControl {
public:
    WebKitShell(const ShellConfig& config, Outbox& outbox, const ChannelNames& names);
    ~WebKitShell() override;

    // Creates the hidden window, the web view with its scripts, scheme and
    // message handler. Returns an error text when the toolkit refuses.
    std::expected<void, std::string> create(std::function<void(std::string_view)> on_message);
    void load_page();

    void show() override;
    void focus() override;
    void hide() override;
    void close() override;
    void center() override;

    // Told on the main thread when the page's web process ends without the
    // shell having asked for it (a crash, the engine's memory limit, a kill
    // from outside), with the cause: "crashed", "exceeded its memory limit"
    // or "was terminated by an API call".
    void on_web_process_gone(std::function<void(std::string_view cause)> handler);

    // Ends the web view, its web process and the window, and keeps the main
    // loop running (the run goes on without its page). False when there is
    // no window any more.
    bool drop_page();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Puts the engine's options that only its processes' environment carries
// into the environment; called in main() while the process has one thread.
void set_engine_variables();

// Initialises GTK; false without a display.
bool initialise_toolkit();
void run_main_loop();
// Diagnostics go to GLib logging under the "ardovane" domain when
// G_MESSAGES_DEBUG names it.
bool diagnostics_requested();
void log_diagnostic(std::string_view line);

} // namespace ardovane
