/* The outcome of the loader's last update attempt, kept for its next update
 * check, which sends it once as the query of its request
 * (src/release/field_report.hpp).
 *
 * The file holds one line, "EVENT OFFERED REASON" (REASON "-" when the event
 * has none), written as a new file renamed over the old one: only the newest
 * outcome is kept. Events: "installed", "trial-failed", "rolled-back",
 * "refused", "jar-refused", "runtime-refused"; reasons: a signal's name
 * ("SIGSEGV"), "status-N", "timeout", "not-started", "no-page", "deadline",
 * "signature", "budget", "space", "older", "size". Nothing else goes in:
 * no path, no name, no time. */
#ifndef ARDOVANE_FIELD_REPORT_H
#define ARDOVANE_FIELD_REPORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { field_report_limit = 256 };

/* Writes the outcome to `path` (NULL: reports are off, nothing is written);
 * `reason` may be NULL. 0, or -1. */
int record_field_report(const char* path, const char* event, const char* offered, const char* reason);

/* The reason for an end by signal `number`: its name ("SIGSEGV"), or
 * "status-N" (128 + the number, as a shell shows it) for one without a
 * name. */
void signal_reason(int number, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
