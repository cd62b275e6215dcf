#pragma once
// Where the shell connects the handler folders to the bridge: the command
// table, the host services and the update listener.

#include <string>

#include "bridge/command_table.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"
#include "host/window.hpp"
#include "main/shell_config.hpp"

namespace ardovane {

void register_commands(CommandTable& table);
void register_services(ServiceTable& table, host::WindowControl& window, const std::string& window_label);
// The watch's limits for a relaunch after an update (host/process.hpp).
void set_relaunch_limits();
void arm_updater(EventChannel& events, WorkerPool& pool, const ShellConfig& config, const ProductInfo& product);

} // namespace ardovane
