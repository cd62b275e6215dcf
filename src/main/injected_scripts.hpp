#pragma once
// The user scripts the shell adds to every document, top frame only, at
// document start, in this order: the message channel, the post function, the
// window metadata, and (only on the page origin) the bridge's entry point,
// event dispatch, listener registry, drag-region handling and the page-load
// notice.

#include <string>
#include <string_view>
#include <vector>

#include "main/bridge/channel_names.hpp"

namespace ardovane {

inline constexpr std::string_view script_message_handler = "ardovane";
inline constexpr std::string_view console_message_handler = "ardovane_console";

std::vector<std::string> injected_scripts(const ChannelNames& names, const std::string& window_label,
                                          std::string_view page_origin, bool forward_console);

} // namespace ardovane
