#pragma once
// Lines of diagnostics (routed calls, events, page console).

#include <functional>
#include <string_view>

namespace ardovane {

// The adapter points the sink at GLib logging under the "ardovane" domain; by
// default the lines are dropped.
void set_diagnostics_sink(std::function<void(std::string_view)> sink);
void diagnostic(std::string_view line);
bool diagnostics_enabled();

} // namespace ardovane
