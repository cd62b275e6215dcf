/*
 * Turns a growing file length into blocks for the consumer, on one reader thread. advance and
 * finish publish the length under the mutex and signal; run copies it as a bound, then reads and
 * consumes outside the lock, so a slow consumer doesn't block the writer. finish or the destructor
 * joins the thread.
 */
#include "downloader/part_follower.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ardovane::downloader {

namespace {

constexpr std::uint64_t block_bytes = 1024 * 1024;
// The reader sleeps until a whole block waits for it: a body arrives in
// pieces of a few KiB, and waking it for each would cost more than it reads.
constexpr std::uint64_t wake_bytes = block_bytes;
constexpr std::uint64_t writeback_bytes = 8 * 1024 * 1024;

} // namespace

// reader_ is declared last, so every member run() uses is initialised before the thread starts.
PartFollower::PartFollower(int descriptor, Consumer consumer)
    : descriptor_(descriptor), consumer_(std::move(consumer)), reader_([this] { run(); }) {}

PartFollower::~PartFollower() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
        stopped_ = true;
    }
    more_.notify_one();
    // Not joinable after finish, which has already joined.
    if (reader_.joinable())
        reader_.join();
}

void PartFollower::advance(std::uint64_t length) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        available_ = length;
        wake = available_ >= wanted_;
    }
    if (wake)
        more_.notify_one();
}

bool PartFollower::finish(std::uint64_t length) {
    {
        std::lock_guard lock(mutex_);
        available_ = length;
        complete_ = true;
    }
    more_.notify_one();
    // Joining first makes the unlocked reads of failed_ and read_ below safe; a second finish
    // would throw here.
    reader_.join();
    return !failed_ && read_ == length;
}

void PartFollower::run() {
    std::vector<std::uint8_t> block(block_bytes);
    std::uint64_t read = 0;
    std::uint64_t written_back = 0;
    for (;;) {
        std::uint64_t until = 0;
        {
            std::unique_lock lock(mutex_);
            // Set under the same mutex as available_, so no wake-up is lost: with 2 MiB read,
            // advance signals from 3 MiB on.
            wanted_ = read + wake_bytes;
            more_.wait(lock, [&] { return stopped_ || complete_ || available_ >= wanted_; });
            // Completion also releases a short tail: complete at 2.5 MiB with 2 MiB read, the last
            // half is still read, and the next pass breaks.
            if (stopped_ || (complete_ && available_ <= read))
                break;
            until = available_;
        }
        while (read < until && !stopped_) {
            auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), until - read));
            ssize_t count = ::pread(descriptor_, block.data(), size, static_cast<off_t>(read));
            if (count < 0 && errno == EINTR)
                continue;
            // Zero means the file ends before the published length, which counts as failure like
            // an error.
            if (count <= 0) {
                std::lock_guard lock(mutex_);
                failed_ = true;
                read_ = read;
                return;
            }
            consumer_({block.data(), static_cast<std::size_t>(count)});
            read += static_cast<std::uint64_t>(count);
            if (read - written_back >= writeback_bytes) {
                ::sync_file_range(descriptor_, static_cast<off_t>(written_back),
                                  static_cast<off_t>(read - written_back), SYNC_FILE_RANGE_WRITE);
                written_back = read;
            }
        }
    }
    std::lock_guard lock(mutex_);
    read_ = read;
}

} // namespace ardovane::downloader
