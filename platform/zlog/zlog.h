/*
 * zlog.h - public API of the logging library stand-in (platform/zlog).
 *
 * Only what the controller uses is provided: zlog_init, zlog_get_category, vzlog, zlog_fini and the
 * standard level numbers. The names, argument orders and results are those of the logging library
 * the board uses, so the controller builds unchanged against either (CMake option RC_SYSTEM_ZLOG).
 *
 * Behaviour of the stand-in (see also zlog_conf.h for the configuration language it accepts):
 *  - zlog_init reads and strictly checks the configuration file, then opens every rule's file with
 *    O_WRONLY|O_APPEND|O_CREAT and the configured "file perms" (umask applies). Directories are
 *    never created. Returns 0, or -1 on any error (nothing stays open). It also fails when the
 *    library is already initialised. With the environment variable ZLOG_PROFILE_ERROR naming a
 *    file, the reason of a failure is appended to that file (as the real library does); otherwise
 *    the library prints nothing.
 *  - zlog_get_category returns null before zlog_init, for a null or empty name, or for a name with
 *    characters outside [A-Za-z0-9_-] or longer than 255 bytes. Any other name gets a handle, the
 *    same handle for the same name until zlog_fini; a name that no rule names gets a handle that
 *    matches no rule (lines through it are dropped), like the real library.
 *  - vzlog is safe from any number of threads at once. A null category, a call before zlog_init or
 *    after zlog_fini, or a stale handle from before the last zlog_fini does nothing. Each line is
 *    formatted once per matching rule and written with one write() under the library's mutex.
 *  - zlog_fini closes every file and frees everything; zlog_init may be called again after it.
 */
#ifndef RC_PLATFORM_ZLOG_H
#define RC_PLATFORM_ZLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

int zlog_init(const char *confpath);
zlog_category_t *zlog_get_category(const char *cname);
void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func, size_t funclen,
           long line, int level, const char *format, va_list args);
void zlog_fini(void);

enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
};

#ifdef __cplusplus
}
#endif

#endif /* RC_PLATFORM_ZLOG_H */
