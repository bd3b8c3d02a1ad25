// Logging library stand-in: library state, files, daily rotation and the vzlog hot path.
// Written from what the controller needs; not derived from the real library.
#include "zlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zlog_conf.h"
#include "zlog_test_hooks.h"

// Writes log lines to files chosen by the rules of a configuration. zlog_init parses it and opens
// one Output for each distinct path, zlog_get_category gives out a handle holding the indices of
// the rules that fit a name, and vzlog formats a message once, then renders and writes it for each
// rule that accepts its level. A file whose lines belong to another day is renamed before the next
// write. The shared State is guarded by its mutex, and zlog_fini frees the categories, so handles
// must be fetched again after a new zlog_init.
struct zlog_category_s {
    std::string name;
    std::vector<std::size_t> rules;  // indices into the configuration's rules that name this category
};

namespace {

constexpr long kUnknownDay = LONG_MIN;
constexpr off_t kMaxConfSize = 1024 * 1024;

// Rules with the same path share one Output, so a rotation swaps the descriptor for all of them at
// once.
struct Output {
    std::string path;
    std::string dir;   // directory part of path ("." when none)
    std::string base;  // last component of path
    // 0 turns off both rotation and the removal of old files.
    unsigned rotate_days = 0;
    int fd = -1;
    bool created = false;      // created by this zlog_init (removed again if the init fails)
    long day = kUnknownDay;    // local day (days since 1970-01-01) of the lines in the current file
};

// Outputs and categories are held by pointer because rule_output and the callers' handles refer to
// them, and those addresses must survive growth of the vectors.
struct State {
    std::mutex mu;
    bool inited = false;
    zlog_conf conf;
    std::vector<std::unique_ptr<Output>> outputs;
    // Runs parallel to conf.rules: entry r is the file of rule r.
    std::vector<Output *> rule_output;  // per rule
    std::vector<std::unique_ptr<zlog_category_s>> categories;
    std::vector<char> msg;              // message buffer, buffer min .. buffer max
    zlog_linebuf line;
    std::vector<std::size_t> matched;   // rules of the current line (reused)
};

// Never destroyed: a thread still logging while the process exits must not find it gone.
State &state() {
    static State *s = new State;
    return *s;
}

// INT64_MIN means the real clock is used. Atomic because the test hook sets it without taking the
// state's mutex.
std::atomic<std::int64_t> g_fake_ns{INT64_MIN};

void now(timespec *ts) {
    std::int64_t fake = g_fake_ns.load(std::memory_order_relaxed);
    if (fake == INT64_MIN) {
        clock_gettime(CLOCK_REALTIME, ts);
        return;
    }
    std::int64_t sec = fake / 1000000000, ns = fake % 1000000000;
    // Division rounds towards zero, so times before 1970 need this step: -1 ns gives 0 s and -1
    // ns, corrected to -1 s and 999999999 ns.
    if (ns < 0) { ns += 1000000000; --sec; }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(ns);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month is renumbered from March = 0, so January is 10. For 1970-01-01 this gives day 306
    // of year 1969, and the return line comes out at 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of days_from_civil. rotate uses it to build file names, parse_dated_suffix to reject
// dates that do not exist.
void civil_from_days(long z, long *y, unsigned *m, unsigned *d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long>(yoe) + era * 400 + (*m <= 2);
}

// Takes local time, so the day changes at local midnight; tm counts years from 1900 and months
// from 0.
long day_of(const std::tm &tm) {
    return days_from_civil(tm.tm_year + 1900L, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

// Start-up problems go to the file named by the variable, and without one they are dropped. The
// file is opened anew for each message, so no descriptor stays behind.
void report(const std::string &why) {
    const char *path = std::getenv("ZLOG_PROFILE_ERROR");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = "zlog: " + why + "\n";
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

void write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        // A write may take just part of the data, so the loop goes on with the rest.
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // a failure while writing a line is not reported (as the controller expects)
        }
        if (w == 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

int open_log(const Output &o, unsigned perms, bool *created) {
    // The exclusive attempt shows whether this call made the file, which zlog_init needs to know
    // to undo a failed start without deleting older logs.
    int fd = open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    *created = false;
    if (errno != EEXIST) return -1;
    // O_CREAT stays in case the file disappeared between the two opens.
    return open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms);
}

bool rename_no_replace(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two errors mean that the kernel or file system lacks the no-replace flag; other
    // failures go back to rotate with errno intact.
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (access(to.c_str(), F_OK) == 0) {
        // Set by hand so that rotate sees the same error on both paths and tries the next number.
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// "YYYY-MM-DD" or "YYYY-MM-DD.N" -> day number; false for anything else.
bool parse_dated_suffix(const char *s, long *day) {
    auto dig = [](char c) { return c >= '0' && c <= '9'; };
    // Stops at the first wrong character, the terminating zero included, so a short name is not
    // read past its end.
    for (int i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return false;
        } else if (!dig(s[i])) {
            return false;
        }
    }
    if (s[10] == '.') {
        if (!dig(s[11])) return false;
        // The number after the dot may have one to four digits, at indices 11 to 14.
        for (int i = 11; s[i]; ++i)
            if (!dig(s[i]) || i > 14) return false;
    } else if (s[10] != '\0') {
        return false;
    }
    long y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    unsigned m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
    unsigned d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    // The date is converted to a day number and back: 2024-02-30 returns as 2024-03-01 and so is
    // refused.
    long dd = days_from_civil(y, m, d);
    long y2;
    unsigned m2, d2;
    civil_from_days(dd, &y2, &m2, &d2);
    if (y2 != y || m2 != m || d2 != d) return false;  // 2024-02-30 and the like
    *day = dd;
    return true;
}

// Removes BASE.YYYY-MM-DD[.N] files more than keep days older than today.
void remove_old(const Output &o, long today) {
    DIR *dir = opendir(o.dir.c_str());
    if (!dir) return;
    // The dot in the prefix keeps the current file itself out of the search.
    const std::string prefix = o.base + ".";
    while (dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        long day;
        if (!parse_dated_suffix(e->d_name + prefix.size(), &day)) continue;
        // With rotate_days 7, a file 7 days old stays and one 8 days old goes.
        if (today - day > static_cast<long>(o.rotate_days)) unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

// First line of a new day: the current file becomes PATH.YYYY-MM-DD (its own day) and a new one opens.
void rotate(Output &o, long today, unsigned perms) {
    long y;
    unsigned m, d;
    // Named after the day of the lines in the file, not after today, so a log that was silent for
    // three days still gets the right date.
    civil_from_days(o.day, &y, &m, &d);
    char date[48];
    std::snprintf(date, sizeof date, ".%04ld-%02u-%02u", y, m, d);
    std::string target = o.path + date;
    bool moved = rename_no_replace(o.path, target);
    // If the dated name is taken, .1 to .99 are tried in turn; any error other than an existing
    // target ends the search.
    for (int k = 1; !moved && errno == EEXIST && k < 100; ++k)
        moved = rename_no_replace(o.path, target + "." + std::to_string(k));
    const bool gone = !moved && errno == ENOENT;
    o.day = today;  // whatever happens, do not try again before the next day
    // A file removed meanwhile is not kept writing unseen: a new one opens in its place.
    if (!moved && !gone) return;  // lines go on into the current file
    bool created;
    // The new file is opened before the old descriptor is closed, so o.fd stays usable if the open
    // fails.
    int fd = open_log(o, perms, &created);
    if (fd >= 0) {  // otherwise lines go on into the renamed file
        close(o.fd);
        o.fd = fd;
    }
    remove_old(o, today);
}

// remove_created is set when zlog_init gives up, to delete the files that call made; zlog_fini
// passes false and keeps the logs.
void close_all(State &s, bool remove_created) {
    for (auto &o : s.outputs) {
        if (o->fd >= 0) close(o->fd);
        if (remove_created && o->created) unlink(o->path.c_str());
    }
    s.outputs.clear();
    s.rule_output.clear();
    s.categories.clear();
    s.conf = zlog_conf{};
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<char>().swap(s.msg);
    s.line.reset(0, 1);
    std::vector<std::size_t>().swap(s.matched);
}

bool read_file(const char *path, std::string *out, std::string *why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxConfSize) {
        *why = std::string(path) + " is not a regular file of at most 1 MB";
        close(fd);
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read ") + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<std::size_t>(n));
        // Checked again while reading, since the file can grow after fstat.
        if (out->size() > static_cast<std::size_t>(kMaxConfSize)) {
            *why = std::string(path) + " is larger than 1 MB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool valid_category_name(const char *name) {
    std::size_t n = 0;
    for (; name[n]; ++n) {
        char c = name[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // Allows up to 255 characters. The character test also refuses "*", so a caller cannot ask
        // for the wildcard as a category.
        if (!ok || n >= 255) return false;
    }
    return n > 0;
}

// Length of p[0..n) without a UTF-8 character cut off at its end.
std::size_t drop_partial_utf8(const char *p, std::size_t n) {
    // Looks back for the lead byte of the last character. If the text ends in E2 82, the lead E2
    // is found at k = 2 and announces three bytes, so both are dropped; a complete character has
    // no more bytes than k and stays.
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        unsigned char c = static_cast<unsigned char>(p[n - k]);
        if ((c & 0xc0) == 0x80) continue;
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return len > k ? n - k : n;
    }
    return n;
}

// Formats the message into s.msg (at most buffer max - 1 bytes); returns its length.
std::size_t format_message(State &s, const char *format, va_list args) {
    const std::size_t max = s.conf.buffer_max;
    for (;;) {
        va_list ap;
        // vsnprintf uses up its argument list and the loop may run twice, so each pass works on a
        // copy.
        va_copy(ap, args);
        int n = std::vsnprintf(s.msg.data(), s.msg.size(), format, ap);
        va_end(ap);
        if (n < 0) return 0;
        std::size_t need = static_cast<std::size_t>(n) + 1;
        if (need <= s.msg.size()) return static_cast<std::size_t>(n);
        if (s.msg.size() >= max) return drop_partial_utf8(s.msg.data(), s.msg.size() - 1);  // cut
        // Doubles up to buffer max: a 3000-byte message in a 1024-byte buffer with a maximum of
        // 8192 grows it to 4096 and is formatted again. The buffer keeps its new size for later
        // lines.
        std::size_t cap = s.msg.size() ? s.msg.size() : 64;
        while (cap < need && cap < max) cap = cap > max / 2 ? max : cap * 2;
        s.msg.resize(cap);
    }
}

}  // namespace

// A null pointer returns to the real clock.
extern "C" void zlog_test_set_realtime(const struct timespec *ts) {
    g_fake_ns.store(ts ? static_cast<std::int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec : INT64_MIN,
                    std::memory_order_relaxed);
}

extern "C" int zlog_init(const char *confpath) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.inited) {
        report("zlog_init called while already initialised");
        return -1;
    }
    if (!confpath) return -1;
    std::string text, why;
    if (!read_file(confpath, &text, &why)) {
        report(why);
        return -1;
    }
    if (zlog_conf_parse(text.data(), text.size(), &s.conf) != 0) {
        report(std::string(confpath) + ": " + s.conf.error);
        // Discards the rules parsed before the error, so the next attempt starts from an empty
        // configuration.
        s.conf = zlog_conf{};
        return -1;
    }
    // localtime_r is not required to load the time zone itself, so this is done once before its
    // first use.
    tzset();
    for (const zlog_rule &r : s.conf.rules) {
        Output *out = nullptr;
        for (auto &o : s.outputs)
            if (o->path == r.path) out = o.get();
        if (!out) {
            auto o = std::make_unique<Output>();
            o->path = r.path;
            std::size_t slash = r.path.rfind('/');
            // "app.log" gives ".", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
            o->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : r.path.substr(0, slash);
            o->base = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
            o->rotate_days = r.rotate_days;
            o->fd = open_log(*o, s.conf.file_perms, &o->created);
            if (o->fd < 0) {
                report("cannot open " + r.path + ": " + std::strerror(errno));
                // The output that failed is not in the list yet; those opened before it are
                // closed, and the files created by this call are removed.
                close_all(s, true);
                return -1;
            }
            struct stat st;
            // A file with content takes the day of its last change, so yesterday's log is rotated
            // by the first line written today. An empty one keeps the unknown day until a line is
            // written.
            if (fstat(o->fd, &st) == 0 && st.st_size > 0) {
                std::tm tm;
                time_t t = st.st_mtime;
                if (localtime_r(&t, &tm)) o->day = day_of(tm);
            }
            out = o.get();
            s.outputs.push_back(std::move(o));
        }
        s.rule_output.push_back(out);
    }
    s.msg.assign(s.conf.buffer_min, '\0');
    s.line.reset(s.conf.buffer_min, s.conf.buffer_max);
    s.matched.reserve(s.conf.rules.size());
    // Set last, so that a failed start leaves the library closed and zlog_init can be tried again.
    s.inited = true;
    return 0;
}

// Asking again for the same name returns the same handle, valid until zlog_fini. A name that no
// rule mentions still gets one, with the "*" rules or none.
extern "C" zlog_category_t *zlog_get_category(const char *cname) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inited || !cname || !valid_category_name(cname)) return nullptr;
    for (auto &c : s.categories)
        if (c->name == cname) return c.get();
    auto c = std::make_unique<zlog_category_s>();
    c->name = cname;
    for (std::size_t i = 0; i < s.conf.rules.size(); ++i)
        if (s.conf.rules[i].category == "*" || s.conf.rules[i].category == cname) c->rules.push_back(i);
    s.categories.push_back(std::move(c));
    return s.categories.back().get();
}

extern "C" void vzlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
                      size_t funclen, long line, int level, const char *format, va_list args) {
    if (!category || !format) return;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inited) return;
    bool known = false;  // a handle from before the last zlog_fini is never dereferenced
    for (auto &c : s.categories)
        if (c.get() == category) { known = true; break; }
    if (!known) return;
    // Levels are checked before the clock is read and the message formatted, so a line that no
    // rule wants costs little.
    s.matched.clear();
    for (std::size_t r : category->rules)
        if (zlog_rule_matches_level(s.conf.rules[r], level)) s.matched.push_back(r);
    if (s.matched.empty()) return;

    // Read once, so all files show the same time for this message.
    timespec ts;
    now(&ts);
    std::tm tm;
    time_t sec = ts.tv_sec;
    if (!localtime_r(&sec, &tm)) return;
    const long today = day_of(tm);

    zlog_event ev;
    ev.tm = &tm;
    ev.nsec = ts.tv_nsec;
    ev.level = level;
    ev.category = category->name.data();
    ev.category_len = category->name.size();
    ev.file = file;
    ev.file_len = file ? filelen : 0;
    ev.func = func;
    ev.func_len = func ? funclen : 0;
    ev.line = line;
    // Must come before ev.msg is set, because formatting can enlarge s.msg and move its data.
    ev.msg_len = format_message(s, format, args);
    ev.msg = s.msg.data();

    for (std::size_t r : s.matched) {
        Output &o = *s.rule_output[r];
        zlog_render(s.conf.formats[s.conf.rules[r].format], ev, s.line);
        // Tests for a different day rather than a later one, so setting the clock back across
        // midnight also rotates.
        if (o.rotate_days && o.day != kUnknownDay && o.day != today) rotate(o, today, s.conf.file_perms);
        write_all(o.fd, s.line.data(), s.line.size());
        if (o.day == kUnknownDay) o.day = today;
    }
}

// Waits for a vzlog in progress, then frees the categories; later calls with old handles return
// without writing.
extern "C" void zlog_fini(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inited) return;
    close_all(s, false);
    s.inited = false;
}
