// Process entry of Ardovane Loader: build the compiled-in configuration, wire
// the bridge, check the packaging environment, create the hidden window with
// its web view, arm the update listener and run the main loop.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <webkit2/webkit2.h>

#include "bridge/channel_names.hpp"
#include "bridge/command_table.hpp"
#include "bridge/diagnostics.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/outbox.hpp"
#include "bridge/router.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"
#include "main/carried_engine.hpp"
#include "main/hand_over.hpp"
#include "main/packaging_check.hpp"
#include "main/shell_config.hpp"
#include "main/trial.hpp"
#include "main/webkit_shell.hpp"
#include "main/wiring.hpp"
#include "os/executable_path.hpp"
#include "os/relaunch_watch.hpp"
#include "os/start_signals.hpp"
#include "os/start_state.hpp"
#include "os/start_time.hpp"

using namespace ardovane;

namespace {

// A start-up milestone in the diagnostics, with the time since the exec.
void milestone(std::string_view what) {
    if (!diagnostics_enabled())
        return;
    std::string line(what);
    if (auto elapsed = os::seconds_since_start()) {
        char text[48];
        std::snprintf(text, sizeof text, ", %.3f s after exec", *elapsed);
        line += text;
    }
    diagnostic(line);
}

int fail_to_run(std::string_view cause) {
    std::fprintf(stderr, "Ardovane Loader failed to run: %.*s\n", static_cast<int>(cause.size()), cause.data());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // A relaunch after an update watches this start; neither the engine nor
    // the launcher inherits its pipe.
    os::take_proof_descriptor();
    // Children get the environment and the working directory as they are now,
    // whatever is set or entered later.
    os::capture_start_state();
    os::make_children_waitable();
    // The web engine's own options, for its processes alone.
    set_engine_variables();
    std::signal(SIGPIPE, SIG_IGN);

    auto config = make_shell_config();
    auto product = make_product_info();
    auto names = ChannelNames::random();
    Outbox outbox;
    EventChannel events(outbox, names, config->window.label);
    CommandTable commands;
    ServiceTable services;

    if (diagnostics_requested())
        set_diagnostics_sink(log_diagnostic);
    milestone("entered main");

    // Where an image may be mounted, as the player started the loader.
    auto directories = runtime_directories({.tmpdir = std::getenv("TMPDIR"),
                                            .xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR"),
                                            .xdg_cache_home = std::getenv("XDG_CACHE_HOME"),
                                            .home = std::getenv("HOME")});
    bool trial = trial_requested(argc, argv);
    std::optional<TrialHome> trial_home;
    if (trial) {
        auto made = TrialHome::make();
        if (!made)
            return fail_to_run(made.error());
        trial_home.emplace(std::move(*made));
        watch_trial_starter();
    } else {
        register_commands(commands);
    }
    if (!initialise_toolkit())
        return fail_to_run("cannot initialise GTK (is a display available?)");
    milestone("toolkit ready");

    std::optional<std::string> executable;
    if (auto path = os::executable_path())
        executable = std::move(*path);
    if (!packaging_environment_ok(std::getenv("APPIMAGE"), std::getenv("APPDIR"), directories, executable)) {
        std::fprintf(stderr, "%s\n", packaging_refusal_text);
        return 1;
    }

    // A loader that carries its web engine lives in its image's root; the
    // workers, which act for the player, in the player's directory.
    if (auto entered = enter_carried_engine_root(reinterpret_cast<const void*>(&webkit_web_view_new)); !entered)
        return fail_to_run("cannot establish the root of the carried web engine: " + entered.error());
    WorkerPool pool(256, [](std::function<void()> work) {
        return std::thread([work = std::move(work)] {
            os::enter_start_directory_on_this_thread();
            work();
        });
    });
    WebKitShell shell(*config, outbox, names);
    // On trial the page's request to show the window ends the start: the
    // page's script runs.
    auto end_trial = [&shell, &trial_home, &product] {
        std::printf("%s %s\n", std::string(trial_ok_line).c_str(), product->version_text.c_str());
        std::fflush(stdout);
        shell.drop_page();
        trial_home->remove();
        std::_Exit(0);
    };
    PageWindow window(shell, trial ? std::function<void()>(end_trial) : std::function<void()>());
    register_services(services, window, config->window.label);
    InFlightCalls calls;
    if (!trial)
        register_hand_over(services, shell, calls, pool);
    Router router(commands, services, pool, outbox, events);
    router.track_calls(calls);
    shell.on_web_process_gone([&shell](std::string_view cause) { end_without_page(shell, cause); });
    auto created = shell.create([&router](std::string_view text) { router.route(text); });
    if (!created)
        return fail_to_run(created.error());
    shell.load_page();
    milestone("page requested");
    if (!trial) {
        set_relaunch_limits();
        arm_updater(events, pool, *config, *product);
    }

    run_main_loop();
    std::fflush(stdout);
    std::_Exit(0); // workers may still hold a launcher; the window is gone
}
