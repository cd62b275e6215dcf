/*
 * Passes each line to one process-wide sink; an empty function in its place drops the lines and
 * makes diagnostics_enabled false.
 */
#include "bridge/diagnostics.hpp"

#include <utility>

namespace ardovane {

namespace {
// The static is built on first use, whatever the initialization order.
std::function<void(std::string_view)>& diagnostics_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}
} // namespace

void set_diagnostics_sink(std::function<void(std::string_view)> sink) {
    diagnostics_sink() = std::move(sink);
}

bool diagnostics_enabled() {
    return static_cast<bool>(diagnostics_sink());
}

void diagnostic(std::string_view line) {
    if (auto& sink = diagnostics_sink())
        sink(line);
}

} // namespace ardovane
