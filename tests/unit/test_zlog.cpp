// Unit tests of the logging library stand-in (platform/zlog).
#include <gtest/gtest.h>

#if __has_include("zlog_test_hooks.h")

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zlog.h"
#include "zlog_conf.h"
#include "zlog_test_hooks.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the replacement pair below uses malloc/free
#endif

// Counts operator new calls, to check that the hot path does not allocate per line.
static std::atomic<long> g_allocations{0};
// Replaces the global operator new for the whole test program, so allocations made by the library
// and by the standard containers are counted too. Relaxed order is enough, since the counter
// guards no other data.
void *operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so a request for zero bytes asks
    // for one.
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Has to use free, because the replaced operator new takes its memory from malloc.
void operator delete(void *p) noexcept { std::free(p); }
// Compilers may call this sized form instead of the plain one, so both must release memory the
// same way.
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// Parsed as text but never opened by these tests; those that write a log pass a path inside their
// temporary directory instead.
const char *const kFixedLogPath = "/home/orangepi/car/master/log/log.log";

// The controller's configuration text, with the rule's file at `path`.
std::string controller_conf(const std::string &path = kFixedLogPath) {
    // The literal is split before "30" on purpose: a \x escape takes in all hex digits that follow
    // it, so \x8c30 would be read as one escape. The first test checks the size and the number of
    // line feeds of this text, so an edit here must be matched there.
    return "[global]\n"
           "strict init = true\n"
           "buffer min = 1024\n"
           "buffer max = 2MB\n"
           "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
           "file perms = 600              # \xe8\xae\xbe\xe7\xbd\xae\xe6\x96\x87\xe4\xbb\xb6\xe6\x9d\x83\xe9\x99\x90\n"
           "\n"
           "[formats]\n"
           "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
           "\n"
           "[rules]\n"
           "# \xe6\x97\xa5\xe5\xbf\x97\xe6\x96\x87\xe4\xbb\xb6\xe8\xb7\xaf\xe5\xbe\x84\xef\xbc\x8c" "30\xe5\xa4\xa9"
           "\xe8\xbd\xae\xe8\xaf\xa2\xef\xbc\x8c\xe8\x87\xaa\xe5\x8a\xa8\xe5\x88\x9b\xe5\xbb\xba\xe7\x9b\xae\xe5\xbd\x95\n"
           "my_log.*    \"" + path + "\", 30D; millisecond\n";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop. `from` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Reads in binary so that line ends are compared byte for byte. A file that cannot be opened
// yields an empty string, so a missing log shows up as a failed comparison with empty text.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces old content. The stream is a temporary that closes at the end of the statement, so the
// text is in the file before the next call reads it.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Splits at line feeds and drops them, keeping empty lines: "a\n\nb\n" gives "a", "" and "b". Text
// behind the last line feed is not returned but fails the check below, so a half-written last line
// cannot go unnoticed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text does not end in a line feed";
    return out;
}

// Lists the names directly inside the directory. A set is used because directory iteration has no
// defined order and the tests compare whole sets.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Local time -> timespec.
timespec local_ts(int y, int mo, int d, int h, int mi, int s, long ms) {
    // struct tm counts years from 1900 and months from 0, so 2024 and May are stored as 124 and 4.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies, so the
    // wall-clock time holds in whatever zone the tests run.
    tm.tm_isdst = -1;
    timespec ts{};
    ts.tv_sec = std::mktime(&tm);
    // Milliseconds become nanoseconds: 125 gives 125000000.
    ts.tv_nsec = ms * 1000000;
    return ts;
}

// Sets the time the library sees. It stands still until the next call, so several lines can carry
// the same timestamp; TearDown goes back to the real clock.
void set_clock(int y, int mo, int d, int h, int mi, int s, long ms) {
    timespec ts = local_ts(y, mo, d, h, mi, s, ms);
    zlog_test_set_realtime(&ts);
}

// The attribute makes the compiler check the arguments against fmt, the third parameter, as it
// does for printf. The source position is fixed, so the lines do not change when this file is
// edited.
__attribute__((format(printf, 3, 4))) void logf(zlog_category_t *c, int level, const char *fmt, ...) {
    static const char file[] = "src/core/log.cpp";
    static const char func[] = "my_zlog_info";
    va_list ap;
    va_start(ap, fmt);
    // sizeof counts the closing zero byte of the arrays, so one is taken off to pass the text
    // length.
    vzlog(c, file, sizeof file - 1, func, sizeof func - 1, 42, level, fmt, ap);
    va_end(ap);
}

// Gives each test its own directory with a configuration path and an existing log directory, so
// files left by one test cannot affect another. Tests call init() to write the configuration and
// start the library, and TearDown shuts it down again.
class Zlog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/test_zlog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        conf_ = dir_ + "/zlog.conf";
        log_dir_ = dir_ + "/log";
        log_ = log_dir_ + "/log.log";
        fs::create_directory(log_dir_);
    }
    void TearDown() override {
        // Shuts the library down before its files are deleted. Tests that have already called
        // zlog_fini are fine, since a second call does nothing.
        zlog_fini();
        // The fake time would otherwise carry over into the next test.
        zlog_test_set_realtime(nullptr);
        fs::remove_all(dir_);
    }
    // Writes the text (with @DIR@ replaced by the log directory) and initialises the library.
    int init(const std::string &text) {
        // The path is known only after SetUp, so texts hold a placeholder that is filled in here.
        // Texts without it pass through unchanged.
        write_file(conf_, replace_all(text, "@DIR@", log_dir_));
        return zlog_init(conf_.c_str());
    }
    std::string dir_, conf_, log_dir_, log_;
};

// Parses the text with its fixed path first and checks the resulting fields, then runs the library
// on the same text with a temporary path and compares the whole log file.
TEST_F(Zlog, ControllerTextIsAcceptedAndLinesHaveTheMillisecondFormat) {
    const std::string fixed = controller_conf();
    ASSERT_EQ(fixed.size(), 380u);
    ASSERT_EQ(std::count(fixed.begin(), fixed.end(), '\n'), 13);

    zlog_conf conf;
    ASSERT_EQ(zlog_conf_parse(fixed.data(), fixed.size(), &conf), 0) << conf.error;
    EXPECT_TRUE(conf.strict_init);
    EXPECT_EQ(conf.buffer_min, 1024u);
    // Units are powers of 1024, so 2MB is 2097152 bytes.
    EXPECT_EQ(conf.buffer_max, 2u * 1024 * 1024);
    // The digits 600 are read as octal, which makes them the mode for owner read and write.
    EXPECT_EQ(conf.file_perms, 0600u);
    // Index 0 is the default format and named formats follow it, so "millisecond" is 1, the number
    // the rule below refers to.
    ASSERT_EQ(conf.formats.size(), 2u);
    EXPECT_EQ(conf.formats[1].name, "millisecond");
    ASSERT_EQ(conf.rules.size(), 1u);
    EXPECT_EQ(conf.rules[0].category, "my_log");
    EXPECT_EQ(conf.rules[0].selector, zlog_selector::all);
    EXPECT_EQ(conf.rules[0].path, kFixedLogPath);
    EXPECT_EQ(conf.rules[0].rotate_days, 30u);
    EXPECT_EQ(conf.rules[0].format, 1u);

    ASSERT_EQ(init(controller_conf(log_)), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    ASSERT_NE(c, nullptr);
    set_clock(2024, 5, 1, 8, 30, 0, 125);
    logf(c, ZLOG_LEVEL_INFO, "Mqttbeat start");
    const struct { int level; const char *name; } levels[] = {
        {ZLOG_LEVEL_DEBUG, "DEBUG"}, {ZLOG_LEVEL_INFO, "INFO"},   {ZLOG_LEVEL_NOTICE, "NOTICE"},
        {ZLOG_LEVEL_WARN, "WARN"},   {ZLOG_LEVEL_ERROR, "ERROR"}, {ZLOG_LEVEL_FATAL, "FATAL"},
    };
    std::string expected = "2024-05-01 08:30:00.125 [INFO] Mqttbeat start\n";
    // The 7 ms must come out as .007; without zero padding it would read as .7, which is 700 ms.
    set_clock(2024, 5, 1, 8, 30, 1, 7);
    for (const auto &l : levels) {
        logf(c, l.level, "value %d of %s", 7, "x");
        expected += std::string("2024-05-01 08:30:01.007 [") + l.name + "] value 7 of x\n";
    }
    logf(c, ZLOG_LEVEL_INFO, "two\n");  // a message ending in a line feed yields an empty line
    expected += "2024-05-01 08:30:01.007 [INFO] two\n\n";
    // Shuts down before reading, so the comparison does not depend on when lines reach the file.
    zlog_fini();
    EXPECT_EQ(read_file(log_), expected);
}

TEST(ZlogFormat, ConversionsRenderAsConfigured) {
    const struct { const char *pattern; const char *expected; } cases[] = {
        {"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n",
         "2024-05-01 08:30:00.125 INFO   (my_log:src/core/log.cpp:42) - Mqttbeat start\n"},
        {"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n", "2024-05-01 08:30:00.125 [INFO] Mqttbeat start\n"},
        {"%d", "2024-05-01 08:30:00"},
        {"%d(%H%M)|%ms|%us|%d(%S.%us)", "0830|125|125042|00.125042"},
        {"[%-6V][%6V][%.2V][%-8.3V][%v]", "[INFO  ][  INFO][IN][INF     ][info]"},
        {"%-8c|%10L|%-3L|%f|%U", "my_log  |        42|42 |log.cpp|my_zlog_info"},
        {"100%% %m", "100% Mqttbeat start"},
        {"%.4m%n%n", "Mqtt\n\n"},
    };
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 8;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    // Completes the remaining fields of tm, such as the weekday, and settles the daylight saving
    // flag left at -1.
    std::mktime(&tm);
    zlog_event ev;
    ev.tm = &tm;
    // Chosen so that milliseconds and microseconds differ: %ms gives 125 and %us gives 125042.
    ev.nsec = 125042000;
    ev.level = ZLOG_LEVEL_INFO;
    ev.category = "my_log";
    ev.category_len = 6;
    ev.file = "src/core/log.cpp";
    ev.file_len = std::strlen(ev.file);
    ev.func = "my_zlog_info";
    ev.func_len = std::strlen(ev.func);
    ev.line = 42;
    ev.msg = "Mqttbeat start";
    ev.msg_len = std::strlen(ev.msg);
    for (const auto &tc : cases) {
        std::string text = std::string("[formats]\nf = \"") + tc.pattern + "\"\n";
        zlog_conf conf;
        ASSERT_EQ(zlog_conf_parse(text.data(), text.size(), &conf), 0) << tc.pattern << ": " << conf.error;
        zlog_linebuf buf(64, 1024);
        // The pattern is the first named format, so it is at index 1 behind the default one.
        zlog_render(conf.formats.at(1), ev, buf);
        EXPECT_EQ(std::string(buf.data(), buf.size()), tc.expected) << tc.pattern;
    }
}

// A plain level lets itself and the higher ones through, = just that level, and ! all but that
// level. So "info" gives 011111, "=warn" gives 000100 and "!info" gives 101111. "WARN" shows that
// case does not matter.
TEST(ZlogRules, SelectorsLetTheRightLevelsThrough) {
    const struct { const char *selector; const char *levels; } cases[] = {
        // one character per level DEBUG INFO NOTICE WARN ERROR FATAL: 1 written, 0 not
        {"*", "111111"},     {"debug", "111111"}, {"info", "011111"},  {"WARN", "000111"},
        {"fatal", "000001"}, {"=warn", "000100"}, {"=debug", "100000"}, {"!info", "101111"},
        {"!fatal", "111110"},
    };
    // The order must match the character positions in the table, as the result string is built by
    // walking through this array.
    const int levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO, ZLOG_LEVEL_NOTICE,
                          ZLOG_LEVEL_WARN, ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};
    for (const auto &tc : cases) {
        // The path is parsed but not opened, so it need not exist.
        std::string text = std::string("[rules]\nmy_log.") + tc.selector + " \"/x/log.log\"\n";
        zlog_conf conf;
        ASSERT_EQ(zlog_conf_parse(text.data(), text.size(), &conf), 0) << tc.selector << ": " << conf.error;
        ASSERT_EQ(conf.rules.size(), 1u);
        EXPECT_EQ(conf.rules[0].format, 0u) << "a rule without '; format' uses the default format";
        std::string got;
        for (int l : levels) got += zlog_rule_matches_level(conf.rules[0], l) ? '1' : '0';
        EXPECT_EQ(got, tc.levels) << tc.selector;
    }
}

// Each text is tried twice: parsed directly, to see the error message, and through zlog_init, to
// see that a failed start gives out no category and leaves no file behind.
TEST_F(Zlog, RejectedConfigurationsFailInitAndOpenNothing) {
    const std::string good_rule = "my_log.*    \"@DIR@/log.log\", 30D; millisecond\n";
    // Valid up to the rules, so a row that appends one bad rule can fail for that reason alone.
    // Rows without it may also refer to a format they do not define; there the reason expected
    // belongs to the fault that comes first in the text.
    const std::string head = "[global]\nfile perms = 600\n[formats]\nmillisecond = \"%m%n\"\n[rules]\n";
    const struct { const char *name; std::string text; const char *reason; } cases[] = {
        {"unknown section", "[levels]\nTRACE = 10\n[rules]\n" + good_rule, "unknown section"},
        {"unknown section after the others", head + good_rule + "[extra]\n", "unknown section"},
        {"section out of order", "[rules]\n[global]\n", "out of order"},
        {"text before any section", "strict init = true\n[rules]\n", "before the first section"},
        {"unknown key", "[global]\nreload conf period = 10\n[rules]\n" + good_rule, "unknown key"},
        {"key given twice", "[global]\nfile perms = 600\nfile perms = 644\n", "twice"},
        {"bad boolean", "[global]\nstrict init = yes\n", "true or false"},
        {"buffer below minimum", "[global]\nbuffer min = 10\n", "out of range"},
        {"buffer too large", "[global]\nbuffer max = 1GB\n", "out of range"},
        {"bad size unit", "[global]\nbuffer max = 2XB\n", "unit"},
        {"size with a sign", "[global]\nbuffer min = -1024\n", "bad size"},
        {"buffer min above max", "[global]\nbuffer min = 4MB\nbuffer max = 1MB\n", "larger than"},
        {"perms not octal", "[global]\nfile perms = 680\n", "octal"},
        {"perms not owner-writable", "[global]\nfile perms = 444\n", "owner write"},
        {"trailing text after value", "[global]\nfile perms = 600 600\n", "after the value"},
        {"unterminated quote", "[global]\ndefault format = \"%m%n\n", "closing quotation"},
        {"unknown conversion in default format", "[global]\ndefault format = \"%p %m%n\"\n", "unknown conversion"},
        {"unknown conversion in a format", "[formats]\nf = \"%t %m%n\"\n", "unknown conversion"},
        {"unknown time conversion", "[formats]\nf = \"%d(%Q) %m%n\"\n", "unknown time conversion"},
        {"unclosed %d(", "[formats]\nf = \"%d(%H:%M %m%n\"\n", "missing )"},
        {"width on %n", "[formats]\nf = \"%m%3n\"\n", "width"},
        {"format defined twice", "[formats]\nf = \"%m\"\nf = \"%m\"\n", "defined twice"},
        {"undefined format reference", head + "my_log.*    \"@DIR@/log.log\", 30D; seconds\n", "undefined format"},
        {"rule without category dot", head + "my_log    \"@DIR@/log.log\"\n", "malformed rule"},
        {"rule with unknown level", head + "my_log.trace    \"@DIR@/log.log\"\n", "unknown level"},
        {"rule without blank", head + "my_log.*\"@DIR@/log.log\"\n", "malformed rule"},
        {"rule path unquoted", head + "my_log.*    @DIR@/log.log\n", "malformed rule"},
        {"rule path unterminated", head + "my_log.*    \"@DIR@/log.log, 30D\n", "malformed rule"},
        {"rule empty path", head + "my_log.*    \"\"\n", "bad file path"},
        {"rule trailing text", head + "my_log.*    \"@DIR@/log.log\"; millisecond extra\n", "malformed rule"},
        {"rule empty format name", head + "my_log.*    \"@DIR@/log.log\", 30D;\n", "missing format name"},
        {"option without D", head + "my_log.*    \"@DIR@/log.log\", 30; millisecond\n", "bad file option"},
        {"option with other unit", head + "my_log.*    \"@DIR@/log.log\", 30X; millisecond\n", "bad file option"},
        {"option zero days", head + "my_log.*    \"@DIR@/log.log\", 0D; millisecond\n", "bad file option"},
        {"option size style", head + "my_log.*    \"@DIR@/log.log\", 1MB * 3; millisecond\n", "bad file option"},
        {"option empty", head + "my_log.*    \"@DIR@/log.log\", ; millisecond\n", "bad file option"},
        {"conflicting options", head + good_rule + "other.*    \"@DIR@/log.log\", 7D\n", "disagree"},
        {"not UTF-8", "[global]\n# caf\xe9\n", "UTF-8"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // init() fills in the placeholder itself, so the direct parse needs the same replacement
        // to see the same text.
        const std::string text = replace_all(tc.text, "@DIR@", log_dir_);
        zlog_conf conf;
        EXPECT_EQ(zlog_conf_parse(text.data(), text.size(), &conf), -1);
        // Checks a fragment of the message, so a text that is rejected for some other reason still
        // fails the test.
        EXPECT_NE(conf.error.find(tc.reason), std::string::npos) << "error was: " << conf.error;
        EXPECT_EQ(init(tc.text), -1);
        EXPECT_EQ(zlog_get_category("my_log"), nullptr);
        EXPECT_TRUE(names_in(log_dir_).empty());
    }

    // Parses, but the rule's directory does not exist: the library does not create it.
    EXPECT_EQ(init(controller_conf(log_dir_ + "/missing/log.log")), -1);
    EXPECT_FALSE(fs::exists(log_dir_ + "/missing"));
    // A rule's file that cannot be opened: nothing else stays behind either.
    EXPECT_EQ(init(head + "a.*    \"@DIR@/a.log\"\nb.*    \"@DIR@/missing/b.log\"\n"), -1);
    // The rule for a.log comes before the one that fails, so an empty directory shows that a.log
    // does not remain after the failed start.
    EXPECT_TRUE(names_in(log_dir_).empty());
    // The configuration file itself is missing.
    EXPECT_EQ(zlog_init((dir_ + "/absent.conf").c_str()), -1);
}

TEST_F(Zlog, CommentsBlankLinesAndCrLfAreAccepted) {
    // Mixes a byte order mark, CR LF line ends, indentation, a tab before a comment, a key without
    // blanks around its equals sign and a lower-case unit. The # inside quotes must survive while
    // the others start comments.
    const std::string text =
        "\xef\xbb\xbf# leading comment\r\n\r\n  [global]  # the globals\r\n"
        "\tbuffer min = 1KB\t# tab\r\nbuffer max=4mb\r\nstrict init = false\r\n"
        "[formats]\r\nhash = \"#%m# %n\"   # a '#' inside quotes is text\r\n"
        "[rules]\r\n*.=error   \"@DIR@/log.log\" ; hash # comment\r\n";
    ASSERT_EQ(init(text), 0);
    // The rule's category is *, so a name that appears nowhere in the configuration still reaches
    // the file.
    zlog_category_t *c = zlog_get_category("anything");
    ASSERT_NE(c, nullptr);
    logf(c, ZLOG_LEVEL_WARN, "dropped");
    logf(c, ZLOG_LEVEL_ERROR, "kept");
    zlog_fini();
    // The selector =error drops the warning. The line ends in a bare line feed: the CR in the
    // configuration does not leak into the format.
    EXPECT_EQ(read_file(log_), "#kept# \n");
}

// The missing key gives 0600, the same as "600", and a leading zero changes nothing because the
// digits are octal anyway.
TEST_F(Zlog, FileIsCreatedWithTheConfiguredPermissions) {
    const struct { const char *perms; mode_t mode; } cases[] = {{nullptr, 0600}, {"600", 0600}, {"0640", 0640}};
    // A umask would clear bits from the mode of a new file; zero lets the configured mode arrive
    // unchanged. The old mask is put back at the end, as it belongs to the whole process.
    const mode_t old = umask(0);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.perms ? tc.perms : "default");
        // Creation sets the mode, so a file left from the previous round would keep its old one.
        fs::remove(log_);
        std::string text = controller_conf(log_);
        // For the null row the key and its value are cut out, which leaves a line with just the
        // comment behind it.
        if (tc.perms) text = replace_all(text, "file perms = 600", std::string("file perms = ") + tc.perms);
        else text = replace_all(text, "file perms = 600", "");
        ASSERT_EQ(init(text), 0);
        struct stat st;
        ASSERT_EQ(stat(log_.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, tc.mode);
        zlog_fini();
    }
    umask(old);
}

// Eight threads write 4000 lines each through one category. A line holds its thread, its number
// and a long tail, so a lost, doubled or mixed line can be told apart afterwards.
TEST_F(Zlog, ManyThreadsWritingAtOnceLoseAndInterleaveNothing) {
    set_clock(2024, 5, 1, 8, 30, 0, 125);  // no day change (and so no rotation) during the test
    ASSERT_EQ(init(controller_conf(log_)), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    ASSERT_NE(c, nullptr);
    constexpr int kThreads = 8, kLines = 4000;
    const std::string pad(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The final dot marks the end of the message, so a line cut within or right after the
            // padding does not pass.
            for (int i = 0; i < kLines; ++i) logf(c, ZLOG_LEVEL_INFO, "t=%d i=%d %s.", t, i, pad.c_str());
        });
    for (auto &th : threads) th.join();
    zlog_fini();

    std::set<std::pair<int, int>> seen;
    for (const std::string &line : lines_of(read_file(log_))) {
        int t = -1, i = -1, used = 0;
        // The fixed part of a line is 31 characters: 23 for the timestamp up to its milliseconds
        // and 8 for " [INFO] ". Checked first, because the substr calls and the scan below start
        // at these offsets.
        ASSERT_GT(line.size(), 31u);
        ASSERT_EQ(line.substr(23, 8), " [INFO] ") << line;
        // %n stores the number of characters read and is not counted in the result, hence 2. The
        // blank before it skips the space, so `used` points at the first character of the padding.
        ASSERT_EQ(std::sscanf(line.c_str() + 31, "t=%d i=%d %n", &t, &i, &used), 2) << line;
        ASSERT_EQ(line.substr(31 + static_cast<std::size_t>(used)), pad + ".") << line;
        // insert reports false when the pair is already there, which means that the line was
        // written twice.
        EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
    }
    // 32000 different pairs, together with the duplicate check, mean that none is missing.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(Zlog, HotPathDoesNotAllocatePerLine) {
    set_clock(2024, 5, 1, 8, 30, 0, 125);
    ASSERT_EQ(init(controller_conf(log_)), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    // The 3000-character message needs more than the 1024 bytes of buffer min, so the buffer grows
    // before counting starts. The clock stands still, so no rotation adds allocations either.
    logf(c, ZLOG_LEVEL_INFO, "warm up %s", std::string(3000, 'w').c_str());
    const long before = g_allocations.load();
    // The lines are far shorter than the warm-up, so the buffer has no reason to grow, and a
    // single allocation per line would raise the counter by 1000.
    for (int i = 0; i < 1000; ++i) logf(c, ZLOG_LEVEL_INFO, "line %d of %s", i, "many");
    EXPECT_EQ(g_allocations.load(), before);
}

// Starts just before midnight, moves the clock over it and checks the names and contents left
// behind. The second half repeats this across a restart.
TEST_F(Zlog, DailyRotationRenamesWithTheOldDateAndRemovesFilesOlderThanThirtyDays) {
    // Seen from the new day 2024-05-02: 2024-04-02 is 30 days old (kept), 2024-04-01 is 31 (removed).
    const std::vector<std::string> removed = {"log.log.2024-04-01", "log.log.2024-03-15", "log.log.2024-04-01.1"};
    // The first two are dated within 30 days. The others are old or odd but must stay: one belongs
    // to another log, one has no date, and 2024-02-30 is not a day in the calendar.
    const std::vector<std::string> kept = {"log.log.2024-04-02", "log.log.2024-04-20", "other.log.2020-01-01",
                                           "log.log.notadate", "log.log.2024-02-30"};
    for (const auto &n : removed) write_file(log_dir_ + "/" + n, "old\n");
    for (const auto &n : kept) write_file(log_dir_ + "/" + n, "keep\n");

    set_clock(2024, 5, 1, 23, 59, 59, 900);
    ASSERT_EQ(init(controller_conf(log_)), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    logf(c, ZLOG_LEVEL_INFO, "day one");
    // Starting up must not rename a log that belongs to the current day.
    EXPECT_FALSE(fs::exists(log_ + ".2024-05-01"));
    set_clock(2024, 5, 2, 0, 0, 0, 50);
    logf(c, ZLOG_LEVEL_WARN, "day two");
    // A second line on the new day shows that rotation happens once; rotating again would leave
    // just this line in log.log.
    logf(c, ZLOG_LEVEL_INFO, "day two again");
    zlog_fini();

    EXPECT_EQ(read_file(log_ + ".2024-05-01"), "2024-05-01 23:59:59.900 [INFO] day one\n");
    EXPECT_EQ(read_file(log_), "2024-05-02 00:00:00.050 [WARN] day two\n2024-05-02 00:00:00.050 [INFO] day two again\n");
    // Compares the complete listing, so a file that should have been removed and an unexpected
    // extra one both fail.
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"log.log", "log.log.2024-05-01"});
    EXPECT_EQ(names_in(log_dir_), expected);

    // A restart the same day goes on in log.log; the next day renames it to log.log.2024-05-02.
    // (The fake clock does not reach file times: give log.log the time of its last line.)
    const timespec last[2] = {local_ts(2024, 5, 2, 0, 0, 0, 50), local_ts(2024, 5, 2, 0, 0, 0, 50)};
    ASSERT_EQ(utimensat(AT_FDCWD, log_.c_str(), last, 0), 0);
    set_clock(2024, 5, 2, 12, 0, 0, 0);
    ASSERT_EQ(init(controller_conf(log_)), 0);
    c = zlog_get_category("my_log");
    logf(c, ZLOG_LEVEL_INFO, "noon");
    set_clock(2024, 5, 3, 0, 0, 1, 0);
    logf(c, ZLOG_LEVEL_INFO, "day three");
    zlog_fini();
    // The two lines written before the restart and "noon", which shows that the restart appended
    // to the file.
    EXPECT_EQ(lines_of(read_file(log_ + ".2024-05-02")).size(), 3u);
    EXPECT_EQ(read_file(log_), "2024-05-03 00:00:01.000 [INFO] day three\n");
    EXPECT_FALSE(fs::exists(log_dir_ + "/log.log.2024-04-02")) << "now 31 days old";
    // On 2024-05-03 this file is 13 days old.
    EXPECT_TRUE(fs::exists(log_dir_ + "/log.log.2024-04-20"));
}

// After unlink the open file still takes writes but has no name, so the second line vanishes with
// it. At the day change there is nothing to rename, and the library must still create a new
// log.log and go on.
TEST_F(Zlog, RemovedFileIsReplacedAtTheNextDay) {
    set_clock(2024, 5, 1, 23, 59, 59, 0);
    ASSERT_EQ(init(controller_conf(log_)), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    logf(c, ZLOG_LEVEL_INFO, "before removal");
    ASSERT_EQ(unlink(log_.c_str()), 0);
    logf(c, ZLOG_LEVEL_INFO, "into the removed file");
    set_clock(2024, 5, 2, 0, 0, 1, 0);
    logf(c, ZLOG_LEVEL_INFO, "new day");
    zlog_fini();
    EXPECT_EQ(read_file(log_), "2024-05-02 00:00:01.000 [INFO] new day\n");
}

TEST_F(Zlog, ExistingFileTakesItsDayFromItsModificationTime) {
    // With the 30D option the old content is moved to a file dated by its modification time;
    // without it the new line is appended and no dated file appears.
    const struct { const char *option; bool rotated; } cases[] = {{", 30D", true}, {"", false}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.option);
        // Starts the second case from an empty directory, as the first one leaves a rotated file.
        fs::remove_all(log_dir_);
        fs::create_directory(log_dir_);
        write_file(log_, "old line\n");
        // utimensat takes the access time first and the modification time second; both are set to
        // the previous day.
        timespec times[2] = {local_ts(2024, 4, 30, 12, 0, 0, 0), local_ts(2024, 4, 30, 12, 0, 0, 0)};
        ASSERT_EQ(utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
        set_clock(2024, 5, 1, 10, 0, 0, 0);
        // Replaces the option with itself in the first case and removes it in the second.
        ASSERT_EQ(init(replace_all(controller_conf(log_), ", 30D", tc.option)), 0);
        logf(zlog_get_category("my_log"), ZLOG_LEVEL_INFO, "new");
        zlog_fini();
        const std::string line = "2024-05-01 10:00:00.000 [INFO] new\n";
        if (tc.rotated) {
            EXPECT_EQ(read_file(log_ + ".2024-04-30"), "old line\n");
            EXPECT_EQ(read_file(log_), line);
        } else {
            EXPECT_EQ(read_file(log_), "old line\n" + line);
            EXPECT_EQ(names_in(log_dir_).size(), 1u);
        }
    }
}

// Two rules match the same category, so each message goes to both files: bare.log shows the cut
// message alone, log.log the cut behind a 31-character prefix.
TEST_F(Zlog, MessageLongerThanBufferMaxIsCutNotOverrun) {
    const std::string text = "[global]\nbuffer min = 64\nbuffer max = 1KB\n[formats]\n"
                             "bare = \"%m%n\"\nms = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
                             "[rules]\nmy_log.*    \"@DIR@/bare.log\"; bare\nmy_log.*    \"@DIR@/log.log\"; ms\n";
    ASSERT_EQ(init(text), 0);
    zlog_category_t *c = zlog_get_category("my_log");
    set_clock(2024, 5, 1, 8, 30, 0, 125);
    const std::string mid(500, 'm');    // above buffer min: the buffer grows, nothing is cut
    const std::string huge(100000, 'x');
    // The one-byte start shifts the three-byte characters so that the limit falls inside one. In
    // bare.log 1023 bytes are available: after the "a", 1022 is not a multiple of 3, so 340 whole
    // characters fit and the line has 1021 bytes.
    std::string utf8 = "a";
    while (utf8.size() < 3000) utf8 += "\xe6\x97\xa5";  // a three-byte character
    logf(c, ZLOG_LEVEL_INFO, "%s", mid.c_str());
    logf(c, ZLOG_LEVEL_INFO, "%s", huge.c_str());
    logf(c, ZLOG_LEVEL_INFO, "%s", utf8.c_str());
    logf(c, ZLOG_LEVEL_INFO, "after");
    zlog_fini();

    const auto bare = lines_of(read_file(log_dir_ + "/bare.log"));
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_EQ(bare[0], mid);
    EXPECT_EQ(bare[1], std::string(1023, 'x'));  // with its line feed: exactly buffer max
    EXPECT_LE(bare[2].size(), 1023u);
    EXPECT_GE(bare[2].size(), 1020u);
    EXPECT_EQ((bare[2].size() - 1) % 3, 0u) << "cut inside a character";
    // A short message after the cut ones shows that the buffer starts afresh for the next line.
    EXPECT_EQ(bare[3], "after");

    const auto ms = lines_of(read_file(log_));
    ASSERT_EQ(ms.size(), 4u);
    const std::string prefix = "2024-05-01 08:30:00.125 [INFO] ";
    // The prefix counts towards the limit, so 1023 - 31 leaves 992 characters of the message, with
    // the line feed as byte 1024.
    EXPECT_EQ(ms[1], prefix + std::string(1023 - prefix.size(), 'x'));
    EXPECT_LE(ms[2].size(), 1023u);
    // Takes off the prefix and the "a" so that whole three-byte characters must remain. At most
    // 991 bytes are left for them, again not a multiple of 3, so a plain cut at the limit would be
    // caught.
    EXPECT_EQ((ms[2].size() - prefix.size() - 1) % 3, 0u) << "cut inside a character";
    EXPECT_EQ(ms[3], prefix + "after");
}

// Walks through the calls in and out of order. Logging without a usable handle must write nothing,
// and a handle is good only until the next zlog_fini: after a new init it has to be fetched again.
TEST_F(Zlog, Lifecycle) {
    zlog_fini();  // before init: nothing to do
    EXPECT_EQ(zlog_get_category("my_log"), nullptr);
    logf(nullptr, ZLOG_LEVEL_INFO, "nothing");

    ASSERT_EQ(init(controller_conf(log_)), 0);
    // The second call is refused and the first configuration stays in use, as the lookups that
    // follow show.
    EXPECT_EQ(zlog_init(conf_.c_str()), -1) << "init while initialised";
    zlog_category_t *c = zlog_get_category("my_log");
    ASSERT_NE(c, nullptr);
    // Asking again for the same name returns the same handle, so callers may look it up
    // repeatedly.
    EXPECT_EQ(zlog_get_category("my_log"), c);
    zlog_category_t *other = zlog_get_category("other");
    EXPECT_NE(other, nullptr) << "an unnamed category gets a handle that matches no rule";
    // An empty name, a dot, a blank and characters outside ASCII are refused, unlike an unknown
    // but well-formed name such as "other".
    for (const char *bad : {"", "my.log", "a b", "\xe6\x97\xa5"}) EXPECT_EQ(zlog_get_category(bad), nullptr) << bad;
    EXPECT_EQ(zlog_get_category(nullptr), nullptr);
    set_clock(2024, 5, 1, 8, 30, 0, 125);
    logf(nullptr, ZLOG_LEVEL_INFO, "null category");
    logf(other, ZLOG_LEVEL_INFO, "no rule");
    logf(c, ZLOG_LEVEL_INFO, "first");
    zlog_fini();
    zlog_fini();
    logf(c, ZLOG_LEVEL_INFO, "stale handle after fini");

    // The fake clock does not reach file times: give log.log the time of its line (else 30D rotates it).
    const timespec last[2] = {local_ts(2024, 5, 1, 8, 30, 0, 125), local_ts(2024, 5, 1, 8, 30, 0, 125)};
    ASSERT_EQ(utimensat(AT_FDCWD, log_.c_str(), last, 0), 0);
    // Uses the configuration file that init() wrote earlier in this test.
    ASSERT_EQ(zlog_init(conf_.c_str()), 0) << "fini then init works";
    logf(c, ZLOG_LEVEL_INFO, "stale handle after a new init");
    logf(zlog_get_category("my_log"), ZLOG_LEVEL_INFO, "second");
    zlog_fini();
    // Just these two lines may be there; the messages logged with a null, unmatched or stale
    // handle must not appear.
    EXPECT_EQ(read_file(log_), "2024-05-01 08:30:00.125 [INFO] first\n2024-05-01 08:30:00.125 [INFO] second\n");
}

}  // namespace

#else  // built against the system's logging library (RC_SYSTEM_ZLOG): the stand-in is not there

// Keeps one test in such a build, so the run reports a skip with its reason instead of silently
// having no tests from here.
TEST(Zlog, StandInNotBuilt) { GTEST_SKIP() << "RC_SYSTEM_ZLOG: tests of the stand-in do not apply"; }

#endif
