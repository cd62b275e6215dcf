#pragma once
// Environment variables meant for the web engine's own processes.
//
// Some options of the engine exist only as environment variables that its
// processes read when they start, and the engine starts them with the
// environment of the moment. The launcher, started much later, is to see the
// environment the player started the loader with. So these variables live
// only while the engine starts: set first thing in main(), while the process
// has a single thread, and removed once the engine's processes run. A
// variable that the player's environment already names is left as it is,
// set or removed by nobody but the player.

#include <span>
#include <string>
#include <vector>

namespace ardovane::os {

struct EngineVariable {
    const char* name;
    const char* value;
};

class EngineVariables {
public:
    explicit EngineVariables(std::span<const EngineVariable> variables);
    ~EngineVariables();
    EngineVariables(const EngineVariables&) = delete;
    EngineVariables& operator=(const EngineVariables&) = delete;

    // Removes every variable this object set; the destructor does the same.
    void remove();

private:
    std::vector<std::string> added_;
};

} // namespace ardovane::os
