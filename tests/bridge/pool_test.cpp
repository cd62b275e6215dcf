#include "bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <system_error>

using namespace ardovane;

// A task that blocks (the launcher holds a worker for its whole life) must not
// keep other tasks from running.
TEST(WorkerPoolTest, BlockedTasksDoNotStarveOthers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> finished{0};
    {
        WorkerPool pool(64);
        for (int index = 0; index < 8; ++index)
            pool.submit([released] { released.wait(); });
        std::promise<void> quick_done;
        pool.submit([&] { quick_done.set_value(); });
        EXPECT_EQ(quick_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        for (int index = 0; index < 100; ++index)
            pool.submit([&] { ++finished; });
        release.set_value();
    }
    EXPECT_EQ(finished.load(), 100);
}

// The system gives one thread and refuses the rest: the tasks wait for the
// worker there is and all run; nothing throws out of submit.
TEST(WorkerPoolTest, WithoutNewThreadsTasksWaitForTheWorkersThereAre) {
    std::atomic<int> threads{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> finished{0};
    {
        WorkerPool pool(64, [&](std::function<void()> work) {
            if (threads++ > 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(work));
        });
        ASSERT_TRUE(pool.submit([released] { released.wait(); }));
        for (int index = 0; index < 10; ++index)
            EXPECT_TRUE(pool.submit([&] { ++finished; }));
        EXPECT_EQ(finished.load(), 0);
        release.set_value();
    }
    EXPECT_EQ(finished.load(), 10);
    EXPECT_GT(threads.load(), 1);
}
