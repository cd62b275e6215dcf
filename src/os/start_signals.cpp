/*
 * Reads the signal actions and mask without changing them, and keeps the first snapshot for
 * start_signals() to return later.
 */
#include "os/start_signals.hpp"

#include <csignal>
#include <optional>

namespace ardovane::os {

namespace {

std::optional<SignalState>& kept() {
    static std::optional<SignalState> state;
    return state;
}

} // namespace

SignalState current_signals() {
    SignalState state;
    sigset_t mask;
    sigemptyset(&mask);
    // With a null new set the call only reads the mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int number = 1; number <= 64; ++number) {
        // Signal 1 goes to bit 0 and signal 64 to bit 63, which fills the 64-bit masks exactly.
        auto bit = std::uint64_t{1} << (number - 1);
        // With SA_SIGINFO the action holds a three-argument handler, so sa_handler does not count.
        struct sigaction action {};
        // The C library refuses the signals it keeps for itself: never ignored.
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO))
            state.ignored |= bit;
        if (sigismember(&mask, number) == 1)
            state.blocked |= bit;
    }
    return state;
}

void capture_start_signals() {
    if (!kept())
        kept() = current_signals();
}

SignalState start_signals() {
    return kept() ? *kept() : current_signals();
}

} // namespace ardovane::os
