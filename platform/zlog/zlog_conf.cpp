// Configuration parser and line formatter of the logging library stand-in. See zlog_conf.h for the
// language accepted. Written from what the controller needs; not derived from the real library.
#include "zlog_conf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zlog.h"

namespace {

// Limits on what a configuration may ask for. Sizes and lengths count bytes, so a format or path
// holding multi-byte UTF-8 reaches its limit with fewer characters.
constexpr std::size_t kMinBuffer = 64;
constexpr std::size_t kMaxBuffer = 64u * 1024u * 1024u;
constexpr std::size_t kMaxWidth = 1024;
constexpr std::size_t kMaxFormatLen = 1024;
constexpr std::size_t kMaxDateLen = 128;
constexpr std::size_t kMaxNameLen = 64;
constexpr std::size_t kMaxPathLen = 4000;
constexpr std::size_t kMaxFormats = 256;
constexpr std::size_t kMaxRules = 256;
constexpr unsigned kMaxRotateDays = 3650;

// Both defaults go through the same compile() and compile_date() as patterns from the file. An
// edit here has to stay within the accepted conversions, or each parse fails before its first line
// is read.
const char *const kDefaultFormat = "%d(%Y-%m-%d %H:%M:%S) %V [%c:%F:%L] %m%n";
const char *const kDefaultDate = "%Y-%m-%d %H:%M:%S";

struct Level {
    int number;
    const char *upper;
    const char *lower;
};
// Shared by the rule parser and both name lookups. Rules compare against the lower-case column
// while ignoring case, so "WARN", "Warn" and "warn" all select 80.
constexpr Level kLevels[] = {
    {ZLOG_LEVEL_DEBUG, "DEBUG", "debug"},   {ZLOG_LEVEL_INFO, "INFO", "info"},
    {ZLOG_LEVEL_NOTICE, "NOTICE", "notice"}, {ZLOG_LEVEL_WARN, "WARN", "warn"},
    {ZLOG_LEVEL_ERROR, "ERROR", "error"},   {ZLOG_LEVEL_FATAL, "FATAL", "fatal"},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}
bool is_category_char(char c) { return is_name_char(c) || c == '-'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters alone and does not depend on the locale; other bytes have to be identical.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Checks well-formed UTF-8 without NUL or control characters other than tab, CR and LF.
bool valid_utf8(const unsigned char *p, std::size_t n, std::size_t *bad_at) {
    // i stays on the first byte of the character being checked, so on failure *bad_at gives the
    // start of the offending sequence and the caller can count newlines up to it.
    std::size_t i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) break;
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80,
        // which must take one byte. Each branch keeps the payload bits of its lead byte.
        if (c >= 0xc2 && c <= 0xdf) { extra = 1; cp = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { extra = 2; cp = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { extra = 3; cp = c & 0x07; }
        else break;
        // A sequence cut off by the end of the text is refused here, before p[i + k] could read
        // past n.
        if (n - i <= extra) break;
        bool ok = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned cc = p[i + k];
            if ((cc & 0xc0) != 0x80) { ok = false; break; }
            // Each continuation byte adds six bits: E2 82 AC starts with cp 2, becomes 130, then
            // 8364, which is U+20AC.
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (!ok) break;
        // Refuses values written with more bytes than needed, the surrogate range, and values
        // above U+10FFFF that a lead byte of 0xf4 could still produce.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))
            break;
        i += extra + 1;
    }
    *bad_at = i;
    return i == n;
}

// Single-use parser that fills the zlog_conf it refers to as it goes. run() splits the text into
// lines, line() sends each one to global_key(), format_entry() or rule() according to the current
// section, and patterns are compiled into specs at once, so zlog_render() never sees pattern text.
// A false result stops the parse and leaves the target half filled; zlog_conf_parse() clears it.
class Parser {
public:
    explicit Parser(zlog_conf &conf) : conf_(conf) {}
    bool run(std::string_view text);

private:
    // Returns false so that callers can write "return fail(...)". A line number of 0 means the
    // error belongs to no single line, and the "line N: " prefix is then left out.
    bool fail(const std::string &why) {
        conf_.error_line = line_no_;
        conf_.error = line_no_ > 0 ? "line " + std::to_string(line_no_) + ": " + why : why;
        return false;
    }
    bool line(std::string_view s);
    bool global_key(std::string_view key, std::string_view value);
    bool format_entry(std::string_view name, std::string_view value);
    bool rule(std::string_view s);
    bool quoted(std::string_view value, std::string_view *out);
    bool token(std::string_view value, std::string_view *out);
    bool size_value(std::string_view key, std::string_view v, std::size_t *out);
    bool compile(std::string_view pattern, zlog_format *out);
    bool compile_date(std::string_view inner, zlog_spec *spec);

    zlog_conf &conf_;
    int line_no_ = 0;
    int section_ = 0;  // 0 none, 1 global, 2 formats, 3 rules
    // One bit for each index in the kKeys table of global_key(), used to refuse a repeated key.
    unsigned seen_keys_ = 0;
};

// Returns true when the rest is blank or a comment.
bool rest_is_empty(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

bool Parser::run(std::string_view text) {
    // Drops a UTF-8 byte order mark. Left in place, it would become part of the first line and
    // hide a section header or '#' there.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xef\xbb\xbf", 3) == 0) text.remove_prefix(3);
    std::size_t bad = 0;
    // The whole text is checked before it is split, so the later code can rely on there being no
    // NUL byte. compile_date() needs this, because strchr() would find a NUL at the end of its
    // list of allowed letters.
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(text.data()), text.size(), &bad)) {
        line_no_ = 1;
        for (std::size_t i = 0; i < bad; ++i)
            if (text[i] == '\n') ++line_no_;
        return fail("not UTF-8 text, or a control character");
    }
    conf_.formats.clear();
    // Slot 0 is the unnamed default format and exists before any line is read. A "default format"
    // key overwrites it, named formats follow from index 1, and a rule with format 0 uses it.
    conf_.formats.emplace_back();
    if (!compile(kDefaultFormat, &conf_.formats[0])) return false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        // The last line may lack a newline; find() then returns npos and the rest of the text is
        // consumed, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++line_no_;
        // Accepts CR LF line ends by dropping one trailing CR. A CR elsewhere in the line is an
        // error.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.find('\r') != std::string_view::npos) return fail("carriage return inside a line");
        if (!line(l)) return false;
    }
    line_no_ = 0;
    // Checked after the last line because the two keys can come in either order, and one of them
    // may be absent and keep its initial value.
    if (conf_.buffer_min > conf_.buffer_max) return fail("buffer min is larger than buffer max");
    return true;
}

bool Parser::line(std::string_view s) {
    s = trim(s);
    if (s.empty() || s.front() == '#') return true;
    if (s.front() == '[') {
        std::size_t close = s.find(']');
        if (close == std::string_view::npos) return fail("malformed section header");
        std::string_view name = s.substr(1, close - 1);
        if (!rest_is_empty(s.substr(close + 1))) return fail("text after section header");
        int index = name == "global" ? 1 : name == "formats" ? 2 : name == "rules" ? 3 : 0;
        if (index == 0) return fail("unknown section [" + std::string(name) + "]");
        // Sections may be left out but not repeated or reordered. With [rules] last, all formats
        // are known when a rule looks one up, and the indexes stored in rules stay valid because
        // no format is added afterwards.
        if (index <= section_) return fail("section [" + std::string(name) + "] repeated or out of order");
        section_ = index;
        return true;
    }
    if (section_ == 0) return fail("text before the first section");
    if (section_ == 3) return rule(s);
    // Splits at the first '=', so a quoted pattern may contain further ones.
    std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return fail("expected key = value");
    std::string_view key = trim(s.substr(0, eq));
    std::string_view value = trim(s.substr(eq + 1));
    return section_ == 1 ? global_key(key, value) : format_entry(key, value);
}

// The next quotation mark ends the text; there is no escape, so a value cannot contain one. A '#'
// between the marks is ordinary text, while after the closing mark it starts a comment. The result
// is a view into the line, not a copy.
bool Parser::quoted(std::string_view value, std::string_view *out) {
    if (value.empty() || value.front() != '"') return fail("expected a text in quotation marks");
    std::size_t close = value.find('"', 1);
    if (close == std::string_view::npos) return fail("missing closing quotation mark");
    if (!rest_is_empty(value.substr(close + 1))) return fail("text after the closing quotation mark");
    *out = value.substr(1, close - 1);
    return true;
}

// Takes an unquoted value up to a blank or '#'. "64kb # note" gives "64kb", but "64 kb" is refused
// because text follows the value.
bool Parser::token(std::string_view value, std::string_view *out) {
    std::size_t end = 0;
    while (end < value.size() && !is_blank(value[end]) && value[end] != '#') ++end;
    if (end == 0) return fail("missing value");
    if (!rest_is_empty(value.substr(end))) return fail("text after the value");
    *out = value.substr(0, end);
    return true;
}

bool Parser::size_value(std::string_view key, std::string_view v, std::size_t *out) {
    std::size_t i = 0;
    std::uint64_t n = 0;
    while (i < v.size() && is_digit(v[i])) {
        // At most 12 digits are accepted, which keeps n far below the 64-bit limit.
        if (i >= 12) return fail("bad size for " + std::string(key));
        n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
        ++i;
    }
    if (i == 0) return fail("bad size for " + std::string(key));
    std::string_view unit = v.substr(i);
    std::uint64_t mult = 1;
    if (unit.empty()) mult = 1;
    else if (iequals(unit, "k") || iequals(unit, "kb")) mult = 1024;
    else if (iequals(unit, "m") || iequals(unit, "mb")) mult = 1024 * 1024;
    else if (iequals(unit, "g") || iequals(unit, "gb")) mult = 1024 * 1024 * 1024;
    else return fail("bad size unit for " + std::string(key));
    // The division comes first so that an oversized n is refused before n * mult is computed. For
    // "64mb" the bound is 64, n passes, and the product 67108864 is exactly the maximum. For "1g"
    // the bound is 0, so it is out of range.
    if (n > kMaxBuffer / mult || n * mult < kMinBuffer || n * mult > kMaxBuffer)
        return fail(std::string(key) + " out of range (64 .. 64MB)");
    *out = static_cast<std::size_t>(n * mult);
    return true;
}

bool Parser::global_key(std::string_view key, std::string_view value) {
    // The order of this table is tied to the switch below and to the bits in seen_keys_. A new key
    // needs its own case and a higher count in the two tests against 5.
    static const char *const kKeys[] = {"strict init", "buffer min", "buffer max", "default format", "file perms"};
    unsigned which = 0;
    while (which < 5 && key != kKeys[which]) ++which;
    if (which == 5) return fail("unknown key '" + std::string(key) + "' in [global]");
    if (seen_keys_ & (1u << which)) return fail("key '" + std::string(key) + "' given twice");
    seen_keys_ |= 1u << which;
    std::string_view v;
    switch (which) {
    case 0:
        if (!token(value, &v)) return false;
        if (iequals(v, "true")) conf_.strict_init = true;
        else if (iequals(v, "false")) conf_.strict_init = false;
        else return fail("strict init must be true or false");
        return true;
    case 1:
        return token(value, &v) && size_value(key, v, &conf_.buffer_min);
    case 2:
        return token(value, &v) && size_value(key, v, &conf_.buffer_max);
    case 3:
        // Replaces the built-in default in slot 0; compile() clears the old specs first.
        return quoted(value, &v) && compile(v, &conf_.formats[0]);
    default: {
        if (!token(value, &v)) return false;
        if (v.size() < 3 || v.size() > 4) return fail("file perms must be 3 or 4 octal digits");
        unsigned perms = 0;
        for (char c : v) {
            if (c < '0' || c > '7') return fail("file perms must be octal");
            perms = perms * 8 + static_cast<unsigned>(c - '0');
        }
        // Four digits are allowed for a leading zero, as in "0644". A value such as "1644" passes
        // the digit checks but carries a bit above the permission bits and stops here.
        if (perms > 0777) return fail("file perms above 0777");
        // The log files are opened for writing, so a file created without this bit could not
        // normally be reopened by its owner.
        if (!(perms & 0200)) return fail("file perms without owner write permission");
        conf_.file_perms = perms;
        return true;
    }
    }
}

bool Parser::format_entry(std::string_view name, std::string_view value) {
    if (name.empty() || name.size() > kMaxNameLen) return fail("bad format name");
    for (char c : name)
        if (!is_name_char(c)) return fail("bad format name '" + std::string(name) + "'");
    // Starts at 1 to pass over the unnamed default. For the same reason the limit test below uses
    // '>': 256 named formats fit beside slot 0.
    for (std::size_t i = 1; i < conf_.formats.size(); ++i)
        if (conf_.formats[i].name == name) return fail("format '" + std::string(name) + "' defined twice");
    if (conf_.formats.size() > kMaxFormats) return fail("too many formats");
    std::string_view pattern;
    if (!quoted(value, &pattern)) return false;
    // Built in a local and added after compile() succeeds, so the list holds no partly compiled
    // named format.
    zlog_format f;
    f.name = std::string(name);
    if (!compile(pattern, &f)) return false;
    conf_.formats.push_back(std::move(f));
    return true;
}

// Turns the inside of %d(...) into pieces. Ordinary conversions and literal text gather in one
// strftime string; %ms and %us are unknown to strftime and become pieces of their own.
// "%H:%M:%S.%ms" gives the text "%H:%M:%S." followed by a msec piece.
bool Parser::compile_date(std::string_view inner, zlog_spec *spec) {
    if (inner.empty() || inner.size() > kMaxDateLen) return fail("empty or too long %d(...)");
    std::string text;
    auto flush = [&] {
        if (!text.empty()) spec->date.push_back({zlog_date_piece_kind::strftime_text, text});
        text.clear();
    };
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '%') { text += c; continue; }
        if (++i == inner.size()) return fail("%d(...) ends with %");
        c = inner[i];
        // Looks one character ahead: "%ms" is milliseconds while "%m" alone is the month, and
        // likewise "%us" against "%u". A month directly followed by a literal 's' therefore cannot
        // be written.
        if ((c == 'm' || c == 'u') && i + 1 < inner.size() && inner[i + 1] == 's') {
            flush();
            spec->date.push_back({c == 'm' ? zlog_date_piece_kind::msec : zlog_date_piece_kind::usec, {}});
            ++i;
            continue;
        }
        // strftime has undefined behaviour for unknown conversions, so the letters are checked
        // here. After the modifiers E and O a shorter list applies.
        const char *allowed = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
        std::size_t conv_len = 2;
        if (c == 'E' || c == 'O') {
            if (i + 1 == inner.size()) return fail("%d(...) ends inside a conversion");
            allowed = c == 'E' ? "cCxXyY" : "deHImMSuUVwWy";
            c = inner[++i];
            conv_len = 3;
        }
        if (!std::strchr(allowed, c)) return fail("unknown time conversion in %d(...)");
        // i is on the last character of the conversion, so stepping back conv_len - 1 recovers it
        // whole, for example "%H" with length 2 or "%Ey" with length 3.
        text.append(inner.substr(i + 1 - conv_len, conv_len));
    }
    flush();
    return true;
}

// Compiles a pattern into specs in output order, merging literal text between conversions into one
// spec. "[%-5V] %m%n" becomes the literal "[", an upper-case level padded to 5 with left
// alignment, the literal "] ", the message and a newline.
bool Parser::compile(std::string_view p, zlog_format *out) {
    if (p.size() > kMaxFormatLen) return fail("format too long");
    out->specs.clear();
    zlog_spec lit;
    auto flush = [&] {
        if (!lit.text.empty()) out->specs.push_back(lit);
        lit.text.clear();
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') { lit.text += p[i]; continue; }
        zlog_spec spec;
        bool has_width = false;
        if (++i < p.size() && p[i] == '-') { spec.left_align = true; has_width = true; ++i; }
        std::size_t digits = 0;
        while (i < p.size() && is_digit(p[i])) {
            // The digit limit stops the number from overflowing; the exact limit of 1024 is
            // applied once both widths are read.
            if (++digits > 4) return fail("width too large in format");
            spec.min_width = spec.min_width * 10 + static_cast<std::size_t>(p[i++] - '0');
            has_width = true;
        }
        if (i < p.size() && p[i] == '.') {
            ++i;
            digits = 0;
            while (i < p.size() && is_digit(p[i])) {
                if (++digits > 4) return fail("width too large in format");
                spec.max_width = spec.max_width * 10 + static_cast<std::size_t>(p[i++] - '0');
            }
            // An explicit maximum of 0 is refused because zlog_render() reads max_width 0 as "no
            // limit".
            if (digits == 0 || spec.max_width == 0) return fail("bad maximum width in format");
            has_width = true;
        }
        if (spec.min_width > kMaxWidth || spec.max_width > kMaxWidth) return fail("width too large in format");
        if (i >= p.size()) return fail("format ends inside a conversion");
        char c = p[i];
        bool next_s = i + 1 < p.size() && p[i + 1] == 's';
        if (c == '%' || c == 'n') {
            // The renderer writes literals and newlines without looking at widths, so a width here
            // would silently have no effect.
            if (has_width) return fail("width on %% or %n");
            if (c == '%') { lit.text += '%'; continue; }
            flush();
            spec.kind = zlog_spec_kind::newline;
            out->specs.push_back(spec);
            continue;
        }
        switch (c) {
        case 'd':
            if (i + 1 < p.size() && p[i + 1] == '(') {
                std::size_t close = p.find(')', i + 2);
                if (close == std::string_view::npos) return fail("missing ) after %d(");
                if (!compile_date(p.substr(i + 2, close - i - 2), &spec)) return false;
                // Moves to the closing parenthesis, and the loop's ++i then steps past it. The
                // first ')' ends the date, so a date pattern cannot contain one.
                i = close;
            } else if (!compile_date(kDefaultDate, &spec)) {
                return false;
            }
            spec.kind = zlog_spec_kind::date;
            break;
        case 'm':
            // "%ms" is read as milliseconds, so the message conversion cannot be followed directly
            // by a literal 's'.
            spec.kind = next_s ? zlog_spec_kind::msec : zlog_spec_kind::message;
            if (next_s) ++i;
            break;
        case 'u':
            if (!next_s) return fail("unknown conversion %u in format");
            spec.kind = zlog_spec_kind::usec;
            ++i;
            break;
        case 'V': spec.kind = zlog_spec_kind::level_upper; break;
        case 'v': spec.kind = zlog_spec_kind::level_lower; break;
        case 'c': spec.kind = zlog_spec_kind::category; break;
        case 'F': spec.kind = zlog_spec_kind::file; break;
        case 'f': spec.kind = zlog_spec_kind::file_base; break;
        case 'U': spec.kind = zlog_spec_kind::func; break;
        case 'L': spec.kind = zlog_spec_kind::line; break;
        default:
            return fail(std::string("unknown conversion %") + c + " in format");
        }
        // Text gathered before this conversion has to be stored first, or the output order would
        // change.
        flush();
        out->specs.push_back(std::move(spec));
    }
    flush();
    return true;
}

// Reads one rule from left to right, with i as the cursor: category, '.', level selector, blanks,
// quoted path, then an optional ", ND" and an optional "; format". The rule is stored after all
// checks pass.
bool Parser::rule(std::string_view s) {
    if (conf_.rules.size() >= kMaxRules) return fail("too many rules");
    zlog_rule r;
    r.line = line_no_;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '*') {
        ++i;
    } else {
        while (i < s.size() && is_category_char(s[i])) ++i;
        if (i == 0 || i > 255) return fail("malformed rule: expected a category name");
    }
    r.category = std::string(s.substr(0, i));
    if (i >= s.size() || s[i] != '.') return fail("malformed rule: expected '.' after the category");
    ++i;
    if (i < s.size() && s[i] == '*') {
        r.selector = zlog_selector::all;
        ++i;
    } else {
        // A bare level means that level and above; '=' narrows it to that level and '!' takes all
        // levels except it. "app.warn" therefore also covers error and fatal, and "app.=warn" does
        // not.
        r.selector = zlog_selector::at_least;
        if (i < s.size() && (s[i] == '=' || s[i] == '!')) {
            r.selector = s[i] == '=' ? zlog_selector::exactly : zlog_selector::all_but;
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
        std::string_view name = s.substr(start, i - start);
        bool found = false;
        for (const Level &l : kLevels)
            if (iequals(name, l.lower)) { r.level = l.number; found = true; }
        if (!found) return fail("malformed rule: unknown level '" + std::string(name) + "'");
    }
    if (i >= s.size() || !is_blank(s[i])) return fail("malformed rule: expected blanks after the selector");
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') return fail("malformed rule: expected a file path in quotation marks");
    std::size_t close = s.find('"', i + 1);
    if (close == std::string_view::npos) return fail("malformed rule: missing closing quotation mark");
    std::string_view path = s.substr(i + 1, close - i - 1);
    // The path is taken literally: '%' is refused, so there are no patterns in file names, and a
    // trailing '/' would name a directory.
    if (path.empty() || path.size() > kMaxPathLen || path.back() == '/' ||
        path.find('%') != std::string_view::npos || path.find('\t') != std::string_view::npos)
        return fail("malformed rule: bad file path");
    r.path = std::string(path);
    i = close + 1;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i < s.size() && s[i] == ',') {
        ++i;
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != ';' && s[i] != '#') ++i;
        std::string_view opt = s.substr(start, i - start);
        // Accepts one to four digits without a leading zero, then a capital 'D'. "30D" gives days
        // 3, then 30; "030D" and "30d" are refused.
        bool ok = opt.size() >= 2 && opt.size() <= 5 && opt.back() == 'D' && opt.front() != '0';
        unsigned days = 0;
        for (std::size_t k = 0; ok && k + 1 < opt.size(); ++k) {
            ok = is_digit(opt[k]);
            days = days * 10 + static_cast<unsigned>(opt[k] - '0');
        }
        if (!ok || days == 0 || days > kMaxRotateDays)
            return fail("malformed rule: bad file option '" + std::string(opt) + "' (expected ND, N days)");
        r.rotate_days = days;
        while (i < s.size() && is_blank(s[i])) ++i;
    }
    r.format = 0;
    if (i < s.size() && s[i] == ';') {
        ++i;
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && is_name_char(s[i])) ++i;
        std::string_view name = s.substr(start, i - start);
        if (name.empty()) return fail("malformed rule: missing format name after ';'");
        // r.format doubles as the "not found" mark, which works because the search begins at 1 and
        // slot 0 has no name to look up.
        for (std::size_t k = 1; k < conf_.formats.size() && r.format == 0; ++k)
            if (conf_.formats[k].name == name) r.format = k;
        if (r.format == 0) return fail("rule names undefined format '" + std::string(name) + "'");
    }
    if (!rest_is_empty(s.substr(i))) return fail("malformed rule: unexpected text");
    // Rules may share a file, but then they must agree on rotate_days. Paths are compared as text,
    // so two spellings of one file count as different here.
    for (const zlog_rule &other : conf_.rules)
        if (other.path == r.path && other.rotate_days != r.rotate_days)
            return fail("rules for file '" + r.path + "' disagree about its option");
    conf_.rules.push_back(std::move(r));
    return true;
}

// Cuts n so that p[0..n) does not end inside a UTF-8 character that continues at p[n].
std::size_t utf8_cut(const char *p, std::size_t n, std::size_t full) {
    // When n is below full, p[n] is still inside the text and may be read. For the bytes 61 C3 A9
    // cut at 2, p[2] is a continuation byte, so n drops to 1 and the split character goes
    // entirely. At most three bytes are given up, which bounds the loss on text that is not UTF-8.
    if (n >= full) return full;
    std::size_t back = 0;
    while (n > 0 && back < 3 && (static_cast<unsigned char>(p[n]) & 0xc0) == 0x80) { --n; ++back; }
    return n;
}

}  // namespace

// Returns 0 on success and -1 on failure. *out is reset at the start, so nothing from an earlier
// parse survives, and null text is accepted when len is 0.
int zlog_conf_parse(const char *text, std::size_t len, zlog_conf *out) {
    if (!out) return -1;
    *out = zlog_conf{};
    if (!text && len) {
        out->error = "no text";
        return -1;
    }
    Parser parser(*out);
    if (!parser.run(std::string_view(text ? text : "", len))) {
        // The message and line are copied out before the reset, which would erase them. After a
        // failure *out holds default settings plus the error alone.
        std::string error = out->error;
        int line = out->error_line;
        *out = zlog_conf{};
        out->error = error;
        out->error_line = line;
        return -1;
    }
    return 0;
}

// Compares plain numbers, so a level between the standard ones works too: 50 passes an at_least
// rule for INFO (40) but not one for NOTICE (60).
bool zlog_rule_matches_level(const zlog_rule &rule, int level) {
    switch (rule.selector) {
    case zlog_selector::all: return true;
    case zlog_selector::at_least: return level >= rule.level;
    case zlog_selector::exactly: return level == rule.level;
    case zlog_selector::all_but: return level != rule.level;
    }
    return false;
}

const char *zlog_level_name(int level) {
    for (const Level &l : kLevels)
        if (l.number == level) return l.upper;
    return "UNKNOWN";
}

static const char *level_lower_name(int level) {
    for (const Level &l : kLevels)
        if (l.number == level) return l.lower;
    return "unknown";
}

// Sets the starting size and the hard limit of a line. max is raised to at least 1 so that
// end_cut_line() has room for its newline, and min is lowered to max if larger.
void zlog_linebuf::reset(std::size_t min, std::size_t max) {
    if (max < 1) max = 1;
    if (min > max) min = max;
    // Swapping with a new vector releases the old storage, which resizing alone would not do.
    std::vector<char>(min).swap(buf_);
    max_ = max;
    clear();
}

// Enlarges the buffer by doubling, never beyond max_. With max_ 1000 and size 64, a need of 300
// gives 512; a later need of 600 gives 1000, since 512 is over half the limit. Requests above max_
// are clipped, so callers must limit their length first.
bool zlog_linebuf::grow(std::size_t need) {
    if (need <= buf_.size()) return true;
    if (need > max_) need = max_;
    std::size_t cap = buf_.empty() ? 64 : buf_.size();
    while (cap < need) cap = cap > max_ / 2 ? max_ : cap * 2;
    if (cap > max_) cap = max_;
    buf_.resize(cap);
    return true;
}

void zlog_linebuf::append(const char *p, std::size_t n) {
    // Once a line has been cut, later pieces are dropped even if they would fit, so the result
    // stays an unbroken beginning of the full line.
    if (truncated_ || n == 0) return;
    std::size_t room = max_ - len_;
    std::size_t take = n;
    if (n > room) {
        // n is larger than room here, so utf8_cut() may look at p[room]. It can return less than
        // room, leaving a few bytes of the limit unused.
        take = utf8_cut(p, room, n);
        truncated_ = true;
    }
    grow(len_ + take);
    std::memcpy(buf_.data() + len_, p, take);
    len_ += take;
}

void zlog_linebuf::append_fill(char c, std::size_t n) {
    if (truncated_ || n == 0) return;
    std::size_t room = max_ - len_;
    if (n > room) {
        n = room;
        truncated_ = true;
    }
    grow(len_ + n);
    std::memset(buf_.data() + len_, c, n);
    len_ += n;
}

// Gives a cut line its newline back. If the buffer is full, the last byte is given up, along with
// the rest of its character if it was multi-byte. With max_ 10 and C3 A9 in the last two places,
// len_ goes to 9, then 8, and the newline lands at index 8.
void zlog_linebuf::end_cut_line() {
    if (len_ >= max_) {
        len_ = max_ - 1;
        std::size_t back = 0;
        while (len_ > 0 && back < 3 && (static_cast<unsigned char>(buf_[len_]) & 0xc0) == 0x80) { --len_; ++back; }
    }
    grow(len_ + 1);
    buf_[len_++] = '\n';
}

// Builds one line in out, replacing its previous content. Each spec sets v and n to its text,
// either in the event or in tmp, and the shared code at the end of the loop applies widths.
// Literals and newlines skip that step with continue.
void zlog_render(const zlog_format &format, const zlog_event &ev, zlog_linebuf &out) {
    out.clear();
    char tmp[4096 + 64];
    for (const zlog_spec &spec : format.specs) {
        const char *v = tmp;
        std::size_t n = 0;
        switch (spec.kind) {
        case zlog_spec_kind::literal:
            out.append(spec.text.data(), spec.text.size());
            continue;
        case zlog_spec_kind::newline:
            out.append("\n", 1);
            continue;
        case zlog_spec_kind::date:
            for (const zlog_date_piece &piece : spec.date) {
                std::size_t room = sizeof tmp - n;
                if (piece.kind == zlog_date_piece_kind::strftime_text) {
                    // strftime returns 0 when the result does not fit, so n stays put and the
                    // piece is left out. Without a broken-down time the text pieces vanish but the
                    // fractions still appear.
                    if (ev.tm && room > 1) n += std::strftime(tmp + n, room, piece.text.c_str(), ev.tm);
                } else if (room > 7) {
                    // Cuts off rather than rounds: nsec 7045999 prints as 007 in milliseconds and
                    // 007045 in microseconds.
                    long frac = piece.kind == zlog_date_piece_kind::msec ? ev.nsec / 1000000 : ev.nsec / 1000;
                    int w = std::snprintf(tmp + n, room, piece.kind == zlog_date_piece_kind::msec ? "%03ld" : "%06ld", frac);
                    if (w > 0) n += static_cast<std::size_t>(w) < room ? static_cast<std::size_t>(w) : room - 1;
                }
            }
            break;
        case zlog_spec_kind::msec:
        case zlog_spec_kind::usec: {
            bool ms = spec.kind == zlog_spec_kind::msec;
            int w = std::snprintf(tmp, sizeof tmp, ms ? "%03ld" : "%06ld", ms ? ev.nsec / 1000000 : ev.nsec / 1000);
            n = w > 0 ? static_cast<std::size_t>(w) : 0;
            break;
        }
        case zlog_spec_kind::level_upper:
            v = zlog_level_name(ev.level);
            n = std::strlen(v);
            break;
        case zlog_spec_kind::level_lower:
            v = level_lower_name(ev.level);
            n = std::strlen(v);
            break;
        case zlog_spec_kind::message:
            v = ev.msg ? ev.msg : "";
            n = ev.msg ? ev.msg_len : 0;
            break;
        case zlog_spec_kind::category:
            v = ev.category ? ev.category : "";
            n = ev.category ? ev.category_len : 0;
            break;
        case zlog_spec_kind::file:
        case zlog_spec_kind::file_base:
            v = ev.file ? ev.file : "";
            n = ev.file ? ev.file_len : 0;
            if (spec.kind == zlog_spec_kind::file_base) {
                // Searches backwards for the last '/'. For "src/a.c" it stops at k = 4, moves v by
                // 4 and leaves n = 3, which is "a.c". Without a slash the whole name is used.
                for (std::size_t k = n; k > 0; --k)
                    if (v[k - 1] == '/') {
                        v += k;
                        n -= k;
                        break;
                    }
            }
            break;
        case zlog_spec_kind::func:
            v = ev.func ? ev.func : "";
            n = ev.func ? ev.func_len : 0;
            break;
        case zlog_spec_kind::line: {
            int w = std::snprintf(tmp, sizeof tmp, "%ld", ev.line);
            n = w > 0 ? static_cast<std::size_t>(w) : 0;
            break;
        }
        }
        // The cut comes before the padding, so both widths can apply: "%-6.3V" turns DEBUG into
        // "DEB" followed by three spaces. Widths count bytes, and padding is worked out from the
        // length after the cut, which may be below max_width when a character would have been
        // split.
        if (spec.max_width && n > spec.max_width) n = utf8_cut(v, spec.max_width, n);
        std::size_t pad = spec.min_width > n ? spec.min_width - n : 0;
        if (!spec.left_align) out.append_fill(' ', pad);
        out.append(v, n);
        if (spec.left_align) out.append_fill(' ', pad);
    }
    // A cut line has lost its final newline, and the next line in the file would run on from it.
    // Formats that do not end in %n are left as they are.
    if (out.truncated() && !format.specs.empty() && format.specs.back().kind == zlog_spec_kind::newline)
        out.end_cut_line();
}
