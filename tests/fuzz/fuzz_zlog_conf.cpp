// libFuzzer target: the logging stand-in's configuration parser and, for an accepted text, its
// line formatter (every format, a few levels, a long message), with a small line buffer so that
// cutting is exercised too. Opens no files.
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -Iplatform/zlog \
//     tests/fuzz/fuzz_zlog_conf.cpp platform/zlog/*.cpp -o /tmp/fuzz_zlog
//   /tmp/fuzz_zlog -max_total_time=30 tests/fuzz/corpus/zlog_conf
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "zlog.h"
#include "zlog_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zlog_conf conf;
    const int rc = zlog_conf_parse(reinterpret_cast<const char *>(data), size, &conf);
    if (rc != 0) {
        if (conf.error.empty()) __builtin_trap();  // a rejection always says why
        return 0;
    }
    if (conf.formats.empty() || conf.buffer_min > conf.buffer_max) __builtin_trap();
    for (const zlog_rule &r : conf.rules)
        if (r.format >= conf.formats.size() || r.path.empty()) __builtin_trap();

    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 8;
    tm.tm_min = 30;
    const std::string msg(300, 'x');
    const int levels[] = {ZLOG_LEVEL_INFO, ZLOG_LEVEL_FATAL, 7};
    zlog_linebuf small(16, 200), big(64, 4096);
    for (const zlog_format &f : conf.formats) {
        for (int level : levels) {
            zlog_event ev;
            ev.tm = &tm;
            ev.nsec = 125042000;
            ev.level = level;
            ev.category = "my_log";
            ev.category_len = 6;
            ev.file = "src/core/log.cpp";
            ev.file_len = std::strlen(ev.file);
            ev.func = "my_zlog_info";
            ev.func_len = std::strlen(ev.func);
            ev.line = -42;
            ev.msg = msg.data();
            ev.msg_len = msg.size();
            zlog_render(f, ev, small);
            if (small.size() > small.max_size()) __builtin_trap();
            zlog_render(f, ev, big);
            if (big.size() > big.max_size()) __builtin_trap();
        }
    }
    return 0;
}
