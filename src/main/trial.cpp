#include "main/trial.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>

#include "os/relaunch_watch.hpp"
#include "text/os_error.hpp"

namespace ardovane {

bool trial_requested(int argc, char** argv) {
    for (int index = 1; index < argc; ++index)
        if (std::string_view(argv[index]) == trial_argument)
            return true;
    return false;
}

std::expected<TrialHome, std::string> TrialHome::make() {
    std::string path;
    bool owned = false;
    if (const char* given = std::getenv("ARDOVANE_TRIAL_HOME"); given && *given == '/') {
        path = given;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected("cannot make the trial's home " + path + ": " + os_error_text(errno));
    } else {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/ardovane-trial-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("cannot make the trial's home in " + pattern + ": " + os_error_text(errno));
        path = std::move(pattern);
        owned = true;
    }
    unsetenv("ARDOVANE_TRIAL_HOME");
    setenv("HOME", path.c_str(), 1);
    for (auto [variable, name] : {std::pair{"XDG_CACHE_HOME", "/cache"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                  std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"}})
        setenv(variable, (path + name).c_str(), 1);
    return TrialHome(std::move(path), owned);
}

TrialHome::TrialHome(TrialHome&& other) noexcept : path_(std::move(other.path_)), owned_(other.owned_) {
    other.owned_ = false;
}

TrialHome::~TrialHome() {
    remove();
}

void TrialHome::remove() {
    if (!owned_)
        return;
    owned_ = false;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void PageWindow::show() {
    if (on_show_) {
        on_show_();
        return;
    }
    window_.show();
    os::prove_page_shown();
}

void PageWindow::focus() {
    if (!on_show_)
        window_.focus();
}

} // namespace ardovane
