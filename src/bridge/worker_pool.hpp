#pragma once
// The threads that run commands and host services.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ardovane {

// Runs tasks on worker threads. A task may block for hours (the launcher), so
// the pool grows when every worker is busy instead of queueing behind it.
class WorkerPool {
public:
    // Starts one thread that runs `work`, or throws std::system_error as
    // std::thread does when the system refuses one. Tests give their own.
    using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

    explicit WorkerPool(std::size_t max_workers = 256, ThreadStarter start_thread = {});
    ~WorkerPool(); // waits for running tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; a new worker starts when none is free. When the system
    // refuses a new thread, the task waits for a busy worker; when there is
    // none at all, it is dropped and the error says why (never a throw: the
    // caller may be a toolkit callback).
    std::expected<void, std::string> submit(std::function<void()> task);

    // Tasks running or waiting for a worker.
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace ardovane
