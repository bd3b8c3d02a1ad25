/*
 * zlog_test_hooks.h - test seam of the logging library stand-in. Used by tests only; the
 * controller never includes it.
 */
#ifndef RC_PLATFORM_ZLOG_TEST_HOOKS_H
#define RC_PLATFORM_ZLOG_TEST_HOOKS_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct timespec;

/* Makes every later line take its time stamp (and its day, for the "ND" daily rotation) from *ts
 * instead of CLOCK_REALTIME. Null goes back to the real clock. Safe to call from any thread at any
 * time; the file times the library reads (the mtime of a log file at open) are not affected. */
void zlog_test_set_realtime(const struct timespec *ts);

#ifdef __cplusplus
}
#endif

#endif /* RC_PLATFORM_ZLOG_TEST_HOOKS_H */
