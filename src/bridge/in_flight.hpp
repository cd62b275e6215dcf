#pragma once
// The calls of the page that are running: started by the router and not yet
// answered. The shell reads them before it hands the rest of the run over.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ardovane {

class InFlightCalls {
public:
    // A command by its name, a host service as "module.cmd".
    void started(const std::string& name);
    void answered(const std::string& name);

    // Each running call's name with how many of it run.
    std::map<std::string, std::size_t, std::less<>> running() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> running_;
};

} // namespace ardovane
