/* The system check's verdict, remembered between starts (check_stamp.c). */
#ifndef ARDOVANE_CHECK_STAMP_H
#define ARDOVANE_CHECK_STAMP_H

#include <stdbool.h>

/* True when the stamp of an earlier passed check describes this image (the
 * check script `check`, the loader `program`) and this system as they are
 * now: the check may be skipped. */
bool check_stamp_current(const char* check, const char* program);

/* After the check passed: writes the description that check_stamp_current
 * took. Failures are ignored; the next start then checks again. */
void check_stamp_save(void);

#endif
