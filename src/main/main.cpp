// Process entry of Ardovane Loader: build the compiled-in configuration, wire
// the bridge, check the packaging environment, create the hidden window with
// its web view, arm the update listener and run the main loop.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "main/bridge/bridge.hpp"
#include "main/packaging_check.hpp"
#include "main/shell_config.hpp"
#include "main/webkit_shell.hpp"
#include "main/wiring.hpp"
#include "os/start_state.hpp"
#include "updater/http_client.hpp"

using namespace ardovane;

namespace {

int fail_to_run(std::string_view cause) {
    std::fprintf(stderr, "Ardovane Loader failed to run: %.*s\n", static_cast<int>(cause.size()), cause.data());
    return 1;
}

} // namespace

int main(int, char**) {
    // Children get the environment as it is now, whatever is set later.
    os::capture_start_state();
    os::make_children_waitable();
    std::signal(SIGPIPE, SIG_IGN);
    // The update client's certificate-store defaults hold for the whole
    // process; set them before any other thread exists.
    updater::apply_certificate_store_defaults();

    auto config = make_shell_config();
    auto product = make_product_info();
    auto names = ChannelNames::random();
    Outbox outbox;
    EventChannel events(outbox, names, config->window.label);
    CommandTable commands;
    register_commands(commands);
    ServiceTable services;

    if (!initialise_toolkit())
        return fail_to_run("cannot initialise GTK (is a display available?)");
    if (diagnostics_requested())
        set_diagnostics_sink(log_diagnostic);

    if (!packaging_environment_ok(std::getenv("APPIMAGE"), std::getenv("APPDIR"), std::getenv("TMPDIR"),
                                  running_executable_path())) {
        std::fprintf(stderr, "%s\n", packaging_refusal_text);
        return 1;
    }

    WorkerPool pool;
    WebKitShell shell(*config, outbox, names);
    register_services(services, shell, config->window.label);
    Router router(commands, services, pool, outbox, events);
    auto created = shell.create([&router](std::string_view text) { router.route(text); });
    if (!created)
        return fail_to_run(created.error());
    shell.load_page();
    arm_updater(events, pool, *config, *product);

    run_main_loop();
    std::fflush(stdout);
    std::_Exit(0); // workers may still hold a launcher; the window is gone
}
