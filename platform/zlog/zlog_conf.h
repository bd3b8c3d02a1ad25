// zlog_conf.h - configuration parser and line formatter of the logging library stand-in (C++ only).
//
// zlog_init uses these; they are exposed so that tests and the fuzzer (tests/fuzz/fuzz_zlog_conf.cpp)
// can check the parser and the formatter without opening files.
//
// The configuration language accepted (a strict subset of the real library's):
//  - UTF-8 text (an optional BOM at the start; no NUL or other control characters but tab and the
//    line end; CR LF line ends are accepted). Blank lines; `#` starts a comment at the start of a line
//    or after a value (outside quotation marks).
//  - Sections `[global]`, `[formats]`, `[rules]`, each at most once and in this order; any other
//    section (also the real library's [levels]) is an error, so is text before the first section.
//  - [global], `key = value`, each key at most once:
//      strict init = true | false          (accepted and checked; the stand-in is always strict)
//      buffer min = SIZE                   (default 1024; 64 .. 64MB)
//      buffer max = SIZE                   (default 2MB; buffer min .. 64MB)
//      default format = "FORMAT"           (default "%d(%Y-%m-%d %H:%M:%S) %V [%c:%F:%L] %m%n")
//      file perms = OCTAL                  (default 600; 3 or 4 octal digits, at most 0777, owner-writable)
//    SIZE is decimal digits with an optional unit K, KB, M, MB, G, GB (any case; powers of 1024).
//  - [formats], `name = "FORMAT"`; name of [A-Za-z0-9_], at most 64 bytes, each defined once.
//  - [rules], `category.selector  "path"[, ND][; format]`:
//      category: a name of [A-Za-z0-9_-] (exact match) or `*` (every category);
//      selector: `*` (every level), LEVEL (that level and above), `=LEVEL` (exactly it), `!LEVEL`
//        (every level but it); LEVEL is debug|info|notice|warn|error|fatal in any case;
//      at least one blank before the quoted path; the path is not empty, has no `%`, does not end in `/`;
//      ND: N (1..3650, no leading zero) followed by `D`: daily rotation keeping N days;
//      format: the name of a format of [formats]; without it the default format is used.
//    Two rules naming the same path share one file and must have the same option.
//  - FORMAT conversions, each with an optional `-` (left-align), minimum width and `.max` width
//    (bytes, 1..1024): %d(strftime text) (inside, %ms / %us are the milliseconds / microseconds;
//    the other conversions are the C/POSIX strftime ones), %d alone (= %d(%Y-%m-%d %H:%M:%S)),
//    %ms, %us, %V (level in capitals), %v (lower case), %m (message), %c (category), %F (source file),
//    %f (its last component), %U (function), %L (line); and, without width, %n (line feed), %% (%).
//    Anything else after `%` is an error.
#ifndef RC_PLATFORM_ZLOG_CONF_H
#define RC_PLATFORM_ZLOG_CONF_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

enum class zlog_date_piece_kind : unsigned char { strftime_text, msec, usec };

struct zlog_date_piece {
    zlog_date_piece_kind kind = zlog_date_piece_kind::strftime_text;
    std::string text;  // strftime text for strftime_text
};

enum class zlog_spec_kind : unsigned char {
    literal, newline, date, msec, usec, level_upper, level_lower, message, category, file, file_base, func, line
};

struct zlog_spec {
    zlog_spec_kind kind = zlog_spec_kind::literal;
    bool left_align = false;
    std::size_t min_width = 0;
    std::size_t max_width = 0;  // 0: no maximum
    std::string text;           // literal text
    std::vector<zlog_date_piece> date;
};

struct zlog_format {
    std::string name;  // empty for the default format
    std::vector<zlog_spec> specs;
};

enum class zlog_selector : unsigned char { all, at_least, exactly, all_but };

struct zlog_rule {
    std::string category;  // "*" matches every category
    zlog_selector selector = zlog_selector::all;
    int level = 0;
    std::string path;
    unsigned rotate_days = 0;  // 0: no rotation
    std::size_t format = 0;    // index into zlog_conf::formats
    int line = 0;              // line of the rule in the text
};

struct zlog_conf {
    bool strict_init = true;
    std::size_t buffer_min = 1024;
    std::size_t buffer_max = 2u * 1024u * 1024u;
    unsigned file_perms = 0600;
    std::vector<zlog_format> formats;  // [0]: the default format, then [formats] in order
    std::vector<zlog_rule> rules;
    int error_line = 0;   // after a failure: the line (1-based; 0 when not about one line)
    std::string error;    // after a failure: "line N: reason"
};

// Parses and checks the text; 0 and *out filled, or -1 with out->error set. Opens nothing.
int zlog_conf_parse(const char *text, std::size_t len, zlog_conf *out);

// True when a rule lets a line of this level through.
bool zlog_rule_matches_level(const zlog_rule &rule, int level);

// Level name in capitals ("UNKNOWN" for a number that is not one of the six).
const char *zlog_level_name(int level);

// Line buffer: starts at a minimum capacity, grows up to a maximum size, never beyond; text that
// does not fit is cut (at a UTF-8 character boundary) and everything after it dropped.
class zlog_linebuf {
public:
    zlog_linebuf() = default;
    zlog_linebuf(std::size_t min, std::size_t max) { reset(min, max); }
    void reset(std::size_t min, std::size_t max);  // also frees a larger buffer
    void clear() { len_ = 0; truncated_ = false; }
    void append(const char *p, std::size_t n);
    void append_fill(char c, std::size_t n);
    // After a cut: ends the text with a line feed (replacing its last character if it is full).
    void end_cut_line();
    const char *data() const { return buf_.data(); }
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return buf_.size(); }
    std::size_t max_size() const { return max_; }
    bool truncated() const { return truncated_; }

private:
    bool grow(std::size_t need);
    std::vector<char> buf_;
    std::size_t len_ = 0;
    std::size_t max_ = 0;
    bool truncated_ = false;
};

struct zlog_event {
    const std::tm *tm = nullptr;  // local time of the line
    long nsec = 0;                // nanoseconds within the second
    int level = 0;
    const char *category = "";
    std::size_t category_len = 0;
    const char *file = nullptr;
    std::size_t file_len = 0;
    const char *func = nullptr;
    std::size_t func_len = 0;
    long line = 0;
    const char *msg = "";
    std::size_t msg_len = 0;
};

// Formats one line into out (cleared first). A line longer than out's maximum is cut; when the
// format ends in %n the cut line still ends in a line feed.
void zlog_render(const zlog_format &format, const zlog_event &event, zlog_linebuf &out);

#endif  // RC_PLATFORM_ZLOG_CONF_H
