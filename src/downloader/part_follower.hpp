#pragma once
// Reads a part file back on a thread of its own while its body still
// arrives, a block behind the writer, and hands each block to a consumer
// (the hash that a signature check needs). Once the last byte is written,
// only what the reader has not yet reached is left to read, instead of the
// whole file. The reader also starts the write-back of each block it has
// read, so that the flush before the rename finds little left and the
// receiving thread never waits for the disk's queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace ardovane::downloader {

class PartFollower {
public:
    using Consumer = std::function<void(std::span<const std::uint8_t>)>;

    // Starts reading `descriptor` (open for reading, not closed here) from
    // its first byte; `consumer` runs on the reader's thread.
    PartFollower(int descriptor, Consumer consumer);
    PartFollower(const PartFollower&) = delete;
    PartFollower& operator=(const PartFollower&) = delete;
    // Stops the reader wherever it is.
    ~PartFollower();

    // The file now holds `length` bytes from its first one.
    void advance(std::uint64_t length);

    // The file is complete at `length` bytes: waits until the reader has
    // handed on every one of them. False when the file could not be read to
    // that length (an error, or the file got shorter).
    bool finish(std::uint64_t length);

private:
    void run();

    int descriptor_;
    Consumer consumer_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::uint64_t available_ = 0;       // guarded by mutex_
    std::uint64_t wanted_ = 0;          // the reader is woken once this much is available
    bool complete_ = false;             // no more bytes come (finish or stop)
    std::atomic<bool> stopped_ = false; // the reader gives up at once
    bool failed_ = false;               // the reader could not read on
    std::uint64_t read_ = 0;            // handed on so far (the reader's, read at the end)
    std::thread reader_;
};

} // namespace ardovane::downloader
