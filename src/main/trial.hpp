#pragma once
// The trial start (`--ardovane-trial`): an updater starts a new release this
// way before it may replace the running one, and an operator can run it by
// hand. The program goes the whole way a start goes on this machine, up to
// the page's script in a web view that is never shown, and instead of the
// window it prints "ardovane-trial-ok <version>" as its last line on
// standard output and exits 0. It registers no command and arms no update
// check, so it sends no request, and it writes nothing of the player's: its
// home, configuration, data and cache directories are a directory of its own
// (ARDOVANE_TRIAL_HOME when the updater made one, else a new one in TMPDIR,
// removed at the end).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/window.hpp"

namespace ardovane {

inline constexpr std::string_view trial_argument = "--ardovane-trial";
inline constexpr std::string_view trial_ok_line = "ardovane-trial-ok";

bool trial_requested(int argc, char** argv);

// A trial that an updater started (ARDOVANE_TRIAL_WATCH="PID MILLISECONDS":
// the updater's process and its limit) never outlives it: a thread ends the
// trial's whole process group once that process is gone, or once the limit
// and 2 s more have passed. Without the variable (a trial by hand) nothing
// is watched. Called while the process has one thread.
void watch_trial_starter();

// The trial's own home. make() sets HOME and the XDG base directories to it.
class TrialHome {
public:
    static std::expected<TrialHome, std::string> make();
    TrialHome(TrialHome&& other) noexcept;
    TrialHome& operator=(TrialHome&&) = delete;
    ~TrialHome();
    // Removes the directory when the trial made it.
    void remove();

private:
    TrialHome(std::string path, bool owned) : path_(std::move(path)), owned_(owned) {}
    std::string path_;
    bool owned_ = false;
};

// The window as the page's services reach it. A show request tells a
// watching relaunch that the page runs (os/relaunch_watch.hpp); on trial,
// `on_show` takes the place of the window.
class PageWindow final : public host::WindowControl {
public:
    PageWindow(host::WindowControl& window, std::function<void()> on_show = {})
        : window_(window), on_show_(std::move(on_show)) {}
    void show() override;
    void focus() override;
    void hide() override { window_.hide(); }
    void close() override { window_.close(); }
    void center() override { window_.center(); }

private:
    host::WindowControl& window_;
    std::function<void()> on_show_;
};

} // namespace ardovane
