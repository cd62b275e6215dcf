#pragma once
// The signal actions and mask the process was started with, before the
// loader set its own (SIGPIPE ignored, SIGCHLD waitable), so that what
// replaces the loader in its process can start from them again.

#include <cstdint>

namespace ardovane::os {

// Bit N-1 stands for signal N (1 to 64).
struct SignalState {
    std::uint64_t ignored = 0; // signals whose action is to ignore them
    std::uint64_t blocked = 0; // the calling thread's mask
};

// Keeps the state as it is now; called first thing in main(). A second call
// keeps the first state.
void capture_start_signals();

// The state kept at start, or the current one when none was kept.
SignalState start_signals();

SignalState current_signals();

} // namespace ardovane::os
