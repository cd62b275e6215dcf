/*
 * Queues tasks for threads that are started on demand and kept until the pool is destroyed. The
 * queue, the counters and the thread list share one mutex, which a worker lets go only while it
 * waits or runs a task.
 */
#include "bridge/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ardovane {

// Workers wait for tasks; when a task arrives and no worker is idle, a new one
// is started (up to max_workers), so a task that blocks for a long time never
// starves the others.
struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable all_done;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t busy = 0;
    std::size_t max_workers = 0;
    ThreadStarter start_thread;
    bool stopping = false;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            // The condition is tested before sleeping, so a task queued while this worker was busy
            // is taken without a wake-up.
            wake.wait(lock, [&] { return stopping || !tasks.empty(); });
            --idle;
            if (tasks.empty())
                return; // stopping
            auto task = std::move(tasks.front());
            tasks.pop_front();
            ++busy;
            lock.unlock();
            task();
            lock.lock();
            --busy;
            if (busy == 0 && tasks.empty())
                all_done.notify_all();
        }
    }
};

WorkerPool::WorkerPool(std::size_t max_workers, ThreadStarter start_thread) : state_(std::make_shared<State>()) {
    // With a limit of 0 no worker could start, and a queued task would keep the destructor
    // waiting.
    state_->max_workers = max_workers == 0 ? 1 : max_workers;
    state_->start_thread = start_thread ? std::move(start_thread)
                                        : [](std::function<void()> work) { return std::thread(std::move(work)); };
}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(state_->mutex);
        state_->all_done.wait(lock, [&] { return state_->busy == 0 && state_->tasks.empty(); });
        state_->stopping = true;
        // Joining happens on a swapped-out list after the lock is released, because workers need
        // the mutex to leave work().
        threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

std::expected<void, std::string> WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // A woken worker still counts as idle until it holds the mutex, hence the comparison with the
    // queue length: one idle worker and two queued tasks give 1 < 2, so another thread starts.
    bool need_worker = state_->idle < state_->tasks.size() && state_->threads.size() < state_->max_workers;
    if (need_worker) {
        try {
            // The thread's own share of the state keeps it alive for work().
            state_->threads.push_back(state_->start_thread([state = state_] { state->work(); }));
        } catch (const std::exception& failure) {
            // A busy worker takes the task once it is free; with none, nothing would.
            if (state_->threads.empty()) {
                state_->tasks.pop_back();
                return std::unexpected(std::string("cannot start a worker thread: ") + failure.what());
            }
        }
    }
    state_->wake.notify_one();
    return {};
}

std::size_t WorkerPool::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy + state_->tasks.size();
}

} // namespace ardovane
