// Logging through one category "my_log" of the logging library, configured by a text we write once.
#include "core/log.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/paths.h"

// Sets up the zlog library and routes the level wrappers into it. logconf_create has to run first,
// as it writes the file that logprject_Init loads; logprject_Init then publishes the category.
// Before that, and again after my_log_close, the wrappers find a null category and drop their
// messages.
const char* const config_content =
    "[global]\n"
    "strict init = true\n"
    "buffer min = 1024\n"
    "buffer max = 2MB\n"
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
    "file perms = 600              # 设置文件权限\n"
    "\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
    "\n"
    "[rules]\n"
    "# 日志文件路径，30天轮询，自动创建目录\n"
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n";

// Must stay spelled exactly as in the rule inside config_content, because log_config_text searches
// the text for it.
const char* const LOG_FILE = "/home/orangepi/car/master/log/log.log";

namespace {
// Written only while no worker thread runs, read by every wrapper call.
std::atomic<zlog_category_t*> zlog_c{nullptr};
// Wrapper calls in progress: closing waits for them so no call uses a finished library.
std::atomic<int> g_in_flight{0};

void log_at(int level, const char* func, size_t func_len, long line, const char* format, va_list args) {
    // Counted before the category is read: once closing has swapped in null and seen zero, a later
    // call can only load null. Loading first would let zlog_fini run between the load and vzlog.
    g_in_flight.fetch_add(1);
    if (zlog_category_t* category = zlog_c.load())
        vzlog(category, __FILE__, sizeof(__FILE__) - 1, func, func_len, line, level, format, args);
    g_in_flight.fetch_sub(1);
}
}  // namespace

std::string log_config_text() {
    std::string text = config_content;
    if (controller_root().empty()) return text;
    const std::string fixed = LOG_FILE;
    // With the root /tmp/t the rule's path becomes /tmp/t/home/orangepi/car/master/log/log.log;
    // the rest of the text is unchanged.
    text.replace(text.find(fixed), fixed.size(), rooted(LOG_FILE));
    return text;
}

int logconf_create() {
    const std::string path = rooted(kLogConfigFile);
    // An existing file is left as it is, so local edits survive, and a changed config_content
    // reaches only boards that have no file yet.
    if (access(path.c_str(), F_OK) == 0) {
        std::puts("zlog.conf already exists.");
        return 0;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror("Failed to create zlog.conf");
        return 1;
    }
    const std::string text = log_config_text();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::puts("zlog.conf has been created.");
    return 0;
}

// Grows dir one character at a time and tests it at each slash, so /a/b/log.log checks /, /a/ and
// /a/b/. The last component is taken as the file name and is not created.
int create_log_dir_if_not_exist(const char* path) {
    char dir[256] = {0};
    // At most 255 characters fit, which leaves the final zero byte that terminates every prefix.
    if (std::strlen(path) >= sizeof dir) {
        std::fprintf(stderr, "Log file path too long (%zu bytes, at most %zu): %s\n", std::strlen(path),
                     sizeof dir - 1, path);
        return -1;
    }
    for (size_t i = 0; path[i] != '\0'; ++i) {
        dir[i] = path[i];
        if (path[i] != '/' || path[i + 1] == '\0') continue;
        struct stat st;
        if (stat(dir, &st) == 0) continue;
        if (mkdir(dir, 0755) != 0) {
            std::fprintf(stderr, "Failed to create directory: %s\n", dir);
            return -1;
        }
    }
    return 0;
}

int logprject_Init() {
    if (create_log_dir_if_not_exist(rooted(LOG_FILE).c_str()) == -1) {
        std::fprintf(stderr, "Failed to create log directory\n");
        return -1;
    }
    if (zlog_init(rooted(kLogConfigFile).c_str()) != 0) {
        std::fprintf(stderr, "zlog init failed\n");
        return -2;
    }
    zlog_category_t* category = zlog_get_category("my_log");
    if (!category) {
        std::fprintf(stderr, "get category failed\n");
        // The library is already initialised at this point, so it is shut down again before
        // failing.
        zlog_fini();
        return -3;
    }
    zlog_c.store(category);
    return 0;
}

void my_log_close() {
    // The exchange hands the category to one caller only, so zlog_fini runs once even if main and
    // the signal thread both close.
    if (zlog_c.exchange(nullptr) == nullptr) return;
    while (g_in_flight.load() != 0) sched_yield();
    zlog_fini();
}

#define RC_DEFINE_WRAPPER(name, level)                                 \
    void name(const char* format, ...) {                               \
        va_list args;                                                  \
        va_start(args, format);                                        \
        log_at(level, __func__, sizeof(__func__) - 1, __LINE__, format, args); \
        va_end(args);                                                  \
    }

RC_DEFINE_WRAPPER(my_zlog_debug, ZLOG_LEVEL_DEBUG)
RC_DEFINE_WRAPPER(my_zlog_info, ZLOG_LEVEL_INFO)
RC_DEFINE_WRAPPER(my_zlog_notice, ZLOG_LEVEL_NOTICE)
RC_DEFINE_WRAPPER(my_zlog_warn, ZLOG_LEVEL_WARN)
RC_DEFINE_WRAPPER(my_zlog_error, ZLOG_LEVEL_ERROR)
RC_DEFINE_WRAPPER(my_zlog_fatal, ZLOG_LEVEL_FATAL)
