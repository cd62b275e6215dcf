#pragma once
// After an update the loader starts its new program and stays its parent
// (as the waiter, src/waiter) until the new program has proved that it runs
// here; until then the previous program is kept, and it is put back when the
// new one fails. This is both halves of that:
//
//   the relaunched program reports over a pipe that it inherits, named by
//   ARDOVANE_PROOF_FD: "page" once its page asked to show its window, and
//   "ready" once it has reached the launcher start or its own up-to-date
//   path (or relaunches into a newer release itself);
//
//   the install leaves the previous program with the relaunch, which hands
//   it to the watch.

#include <optional>
#include <string>
#include <string_view>

namespace ardovane::os {

inline constexpr std::string_view proof_descriptor_variable = "ARDOVANE_PROOF_FD";
inline constexpr std::string_view proof_page = "page";
inline constexpr std::string_view proof_ready = "ready";

// Takes the pipe that ARDOVANE_PROOF_FD names (it is closed on exec from now
// on, so neither the engine nor the launcher holds it) and removes the
// variable. Called first thing in main(), before the start state is kept.
void take_proof_descriptor();

// Each report is sent once; without a pipe they do nothing.
void prove_page_shown();
void prove_ready();

// The previous program that an install kept, for the relaunch.
struct PreviousProgram {
    std::string program;       // the player's path, which now holds the new program
    std::string previous;      // the previous program, in the kept work directory
    std::string version;       // the new program's version
    std::string failed_record; // the file of versions that failed here
    std::string field_report;  // where the outcome goes for the next update check; empty: nowhere
    int lock = -1;             // holds the work directory (flock) until the proof
};

// Replaces what an earlier install kept (its directory lock is closed; the
// directory goes with the sweep).
void keep_previous_program(PreviousProgram previous);
std::optional<PreviousProgram> take_previous_program();

} // namespace ardovane::os
