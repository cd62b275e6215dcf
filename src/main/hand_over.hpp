#pragma once
// The host service "process.exit_after_launcher": the page has hidden its
// content and needs nothing more than the exit with status 0 when the
// launcher ends. Once `executelauncher` is the only other call in flight
// (calls the page made just before, such as the title bar's after the
// content was hidden, get up to 5 s to be answered), the shell hands the
// rest of the run to the waiter
// (host/hand_over.hpp) in this process; when the exec is refused, it drops
// the page and the engine's processes and waits itself; when even that
// fails, the page stays and the run goes on as before. No outcome ends the
// run or the launcher.

#include "bridge/in_flight.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"
#include "main/webkit_shell.hpp"

namespace ardovane {

void register_hand_over(ServiceTable& table, WebKitShell& shell, const InFlightCalls& calls, const WorkerPool& pool);

// The page's web process ended on its own (`cause` as WebKitShell tells it).
// Before the launcher runs nothing would ever move on: the engine's other
// processes are stopped and the process ends with status 1 and a line on
// standard error, which a watch after an update counts as a failed first
// run. Once the launcher runs, the rest of the run goes on without the page
// as the hand-over does it (the waiter, else this process waits).
void end_without_page(WebKitShell& shell, std::string_view cause);

} // namespace ardovane
