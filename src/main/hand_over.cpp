#include "main/hand_over.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "bridge/diagnostics.hpp"
#include "bridge/outbox.hpp"
#include "commands/launcher_lock.hpp"
#include "commands/launcher_watch.hpp"
#include "host/hand_over.hpp"
#include "host/waiter_image.hpp"

namespace ardovane {

namespace {

std::string first_line(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The engine's helper processes (its web and network processes) among this
// process's children; the launcher is never one of them.
void stop_engine_processes(pid_t launcher) {
    std::error_code failure;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failure)) {
        std::istringstream children(first_line(task.path() / "children"));
        pid_t child = 0;
        while (children >> child) {
            if (child == launcher)
                continue;
            if (first_line("/proc/" + std::to_string(child) + "/comm").starts_with("WebKit")) {
                diagnostic("stopping the engine's process " + std::to_string(child));
                kill(child, SIGTERM);
            }
        }
    }
}

// How long the request waits for calls that are still running (the page's
// own last requests, such as the title bar's after the content was hidden)
// to be answered, and how often it looks again.
constexpr auto busy_wait = std::chrono::seconds(5);
constexpr auto busy_pause = std::chrono::milliseconds(100);

struct Outcome {
    Answer answer;
    bool busy = false; // refused only because other calls were running
};

// On the main thread, between two drains of the outbox.
Outcome hand_over(WebKitShell& shell, const InFlightCalls& calls, const WorkerPool& pool) {
    auto launcher = commands::running_launcher();
    if (auto refusal = host::hand_over_refusal(launcher, calls.running(), pool.pending())) {
        diagnostic("no hand-over: " + *refusal);
        return {std::unexpected("exit after the launcher refused: " + *refusal), launcher.has_value()};
    }
    diagnostic("handing the wait for launcher " + std::to_string(*launcher) + " to the waiter");
    // The waiter keeps the launcher lock through the exec: a copy of its
    // descriptor without close-on-exec, made only now, when no other request
    // runs that could start a process before the exec.
    std::optional<int> lock;
    if (auto copy = commands::inheritable_launcher_lock())
        lock = *copy;
    else
        diagnostic("the launcher lock does not go to the waiter: " + copy.error());
    auto failure = host::exec_from_memory(host::waiter_image(), host::waiter_start_for_this_process(*launcher, lock));
    if (lock)
        close(*lock);
    diagnostic("the waiter did not start: " + failure);
    // This process waits itself, without the page.
    if (!commands::exit_when_launcher_ends())
        return {std::unexpected("exit after the launcher refused: the launcher has ended")};
    if (!shell.drop_page())
        return {std::unexpected("exit after the launcher: " + failure + "; the page stays")};
    stop_engine_processes(*launcher);
    diagnostic("the page is gone; waiting for the launcher here");
    return {Json(nullptr)};
}

} // namespace

void end_without_page(WebKitShell& shell, std::string_view cause) {
    auto launcher = commands::running_launcher();
    if (!launcher) {
        std::fprintf(stderr,
                     "Ardovane Loader: the page's web process %.*s before the launcher started; the loader ends\n",
                     static_cast<int>(cause.size()), cause.data());
        std::fflush(nullptr);
        stop_engine_processes(0);
        _exit(1);
    }
    diagnostic("the page's web process " + std::string(cause) + "; the launcher " + std::to_string(*launcher) +
               " runs on without the page");
    auto failure = host::exec_from_memory(host::waiter_image(), host::waiter_start_for_this_process(*launcher));
    diagnostic("the waiter did not start: " + failure);
    if (!commands::exit_when_launcher_ends())
        _exit(0); // the launcher has just ended: nothing left to wait for
    shell.drop_page();
    stop_engine_processes(*launcher);
}

void register_hand_over(ServiceTable& table, WebKitShell& shell, const InFlightCalls& calls, const WorkerPool& pool) {
    table.add(std::string(host::exit_after_launcher_module), std::string(host::exit_after_launcher_cmd),
              [&shell, &calls, &pool](const Json&, CallContext& call) -> Answer {
                  auto deadline = std::chrono::steady_clock::now() + busy_wait;
                  for (;;) {
                      // The page and the engine belong to the main thread;
                      // this worker waits for its decision.
                      auto decision = std::make_shared<std::promise<Outcome>>();
                      auto decided = decision->get_future();
                      call.outbox.push_action([decision, &shell, &calls, &pool] {
                          try {
                              decision->set_value(hand_over(shell, calls, pool));
                          } catch (const std::exception& failure) {
                              decision->set_value(
                                  {std::unexpected(std::string("exit after the launcher: ") + failure.what())});
                          }
                      });
                      auto outcome = decided.get();
                      if (!outcome.busy || std::chrono::steady_clock::now() >= deadline)
                          return outcome.answer;
                      std::this_thread::sleep_for(busy_pause);
                  }
              });
}

} // namespace ardovane
