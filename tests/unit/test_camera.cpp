// Camera launcher and window refresh: command lines, quoting, window ids, children and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "camera/opensh.h"
#include "core/globals.h"
#include "core/settings.h"
#include "fresh_log.h"

using namespace rc_test;

namespace {
constexpr const char* kId = "ABC0101XYZ";
constexpr const char* kStandins = RC_SOURCE_DIR "/scripts/standins";

// The shebang and mode 0755 let a shell find the script through PATH and run it like the real
// program.
void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/usr/bin/env bash\n" + body);
    chmod(path.c_str(), 0755);
}

// Children of this process, as state letters from /proc.
std::vector<char> child_states() {
    std::vector<char> states;
    const std::string me = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = read_file(entry.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold blanks or a ')', so the last
        // one is searched for. In "42 (a) b) S 7" the text two characters after it is "S 7",
        // giving state S and parent 7. Entries without such a text are skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == me) states.push_back(state);
    }
    return states;
}

// Polls for about five seconds, 250 times 20 ms. The last call after the loop still counts a
// condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 250; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class Camera : public testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_root_with_log();
        ASSERT_FALSE(root_.empty());
        // Saved before the first set_path, which builds on this value, and restored in TearDown
        // because the environment belongs to the whole process.
        old_path_ = getenv("PATH");
        set_path(kStandins);
        standin_log_ = root_ + "/standins.log";
        setenv("RC_STANDIN_LOG", standin_log_.c_str(), 1);
        unsetenv("RC_XDOTOOL_WINDOWS");
        std::strcpy(TOPIC3_middle, kId);
        gSettings.camera_page_url = "http://127.0.0.1:8080/camera";
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("RC_XDOTOOL_WINDOWS");
        my_log_close();
    }
    // Builds on the saved PATH and not on the current one, so a second call replaces the earlier
    // front directory instead of stacking on it.
    void set_path(const std::string& front) { setenv("PATH", (front + ":" + old_path_).c_str(), 1); }
    std::vector<std::string> log_lines() { return lines_of(log_text()); }
    // Counts over the whole log, so a caller that wants the effect of one step has to take the
    // number before and after it.
    long count_logged(const std::string& level_and_text) {
        auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(level_and_text) != std::string::npos; });
    }
    std::vector<std::string> recorded() { return lines_of(read_file(standin_log_)); }

    std::string root_;
    std::string old_path_;
    std::string standin_log_;
};

TEST_F(Camera, BrowserCommandQuotesThePageAddressAndLogsAfterTheBrowserEnds) {
    ASSERT_EQ(opencamsh(), 0);
    EXPECT_STREQ(gwebcam,
                 "su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream "
                 "'http://127.0.0.1:8080/camera?dev=ABC0101XYZ'\"");
    // The stand-in records each argument as printf %q shows it: the whole inner command is one.
    EXPECT_EQ(recorded(), std::vector<std::string>{"su - orangepi -c chromium-browser\\ "
                                                   "--use-fake-ui-for-media-stream\\ "
                                                   "\\'http://127.0.0.1:8080/camera\\?dev=ABC0101XYZ\\'"});
    // Only the last two lines are checked: first the command itself, then the closing message. The
    // size check keeps the index from going below zero.
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(std::string("[DEBUG] ") + gwebcam), std::string::npos);
    EXPECT_NE(lines.back().find("[DEBUG] open cam"), std::string::npos);
}

// Both shells really parse the command: su runs its -c text through a login shell, and the browser
// stand-in writes the arguments it received, one per NUL-ended record.
TEST_F(Camera, HostileAddressOrIdOpensExactlyThatAddressAndRunsNothingElse) {
    const std::string bin = root_ + "/bin";
    // The arguments are "-", "orangepi", "-c" and the command, so $4 is the text a login shell
    // would parse. Changing to the root first makes a relative "touch pw" leave its file where the
    // test looks for it.
    write_script(bin + "/su",
                 "printf '%s\\0' \"$@\" >\"$CONTROLLER_ROOT/su.args\"\ncd \"$CONTROLLER_ROOT\" && exec bash -c \"$4\"\n");
    write_script(bin + "/chromium-browser", "printf '%s\\0' \"$@\" >\"$CONTROLLER_ROOT/browser.args\"\n");
    set_path(bin);
    const std::string pwned = root_ + "/pwned";
    write_file(root_ + "/g/x_dev=" + kId, "");  // what an unquoted "*?dev=ID" would expand to
    struct Case {
        const char* name;
        std::string url;
        const char* id;
    } cases[] = {
        {"single quotes", "http://h/'; touch " + pwned + "; '", kId},
        {"command substitution", "http://h/$(touch " + pwned + ")", kId},
        {"backquotes", "http://h/`touch " + pwned + "`", kId},
        {"double quote, backslash, blank", "http://h/a \"b\\\" ;touch " + pwned + ";\"", kId},
        {"glob", root_ + "/g/*", kId},
        {"quote in id", "http://h/c", "';touch pw;'"},
        {"substitution in id", "http://h/c", "$(touch pw)"},
        {"backquotes in id", "http://h/c", "`touch pw`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case in which the browser never started could pass on the record of the
        // case before.
        std::filesystem::remove(root_ + "/browser.args");
        gSettings.camera_page_url = c.url;
        std::strcpy(TOPIC3_middle, c.id);
        ASSERT_EQ(opencamsh(), 0);
        const std::string address = c.url + "?dev=" + c.id;
        // The option has 30 characters and its NUL makes 31; the length is given because a plain
        // literal would end at that NUL. Equality over the whole file shows that the address
        // arrived as one argument with nothing after it.
        EXPECT_EQ(read_file(root_ + "/browser.args"), std::string("--use-fake-ui-for-media-stream\0", 31) + address + '\0');
        std::string su_args = read_file(root_ + "/su.args");
        // Two, nine and three bytes, each count with its NUL, make the 14 compared here.
        EXPECT_EQ(su_args.substr(0, 14), std::string("-\0orangepi\0-c\0", 14));
        // A single quote cannot stand as it is inside the single-quoted address, so only addresses
        // without one appear unchanged in the text su receives.
        if (c.url.find('\'') == std::string::npos && std::strchr(c.id, '\'') == nullptr) {
            EXPECT_NE(su_args.find(address), std::string::npos) << su_args;
        }
        EXPECT_FALSE(std::filesystem::exists(pwned));
        // The cases with a hostile id use the relative name pw, the ones with a hostile address
        // the absolute path checked above.
        EXPECT_FALSE(std::filesystem::exists(root_ + "/pw"));
    }
}

TEST_F(Camera, AddressTooLongForTheCommandBufferIsRefusedNotCut) {
    // 69 characters of fixed text with the quotes leave 184 for the address in 253.
    const std::string base = "http://h/";
    // That is 184 - 5 - 10 - 9 = 160 filler characters. The 159 dollar signs of the third case
    // would fit as typed, but escaping them for the outer double quotes makes the command too
    // long.
    const size_t fits = 184 - std::strlen("?dev=") - std::strlen(kId) - base.size();
    struct Case {
        const char* name;
        std::string url;
        bool started;
    } cases[] = {
        {"longest that fits", base + std::string(fits, 'a'), true},
        {"one more", base + std::string(fits + 1, 'a'), false},
        {"fits only unescaped", base + std::string(fits - 1, '$'), false},
        {"far too long", base + std::string(600, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the old record gone, the mere existence of the file tells whether a command was
        // started.
        std::filesystem::remove(standin_log_);
        gSettings.camera_page_url = c.url;
        const char* error = "[ERROR] camera page address too long";
        const long errors_before = count_logged(error);
        EXPECT_EQ(opencamsh(), c.started ? 0 : 1);
        EXPECT_EQ(count_logged(error), errors_before + (c.started ? 0 : 1));
        EXPECT_EQ(std::filesystem::exists(standin_log_), c.started);
        if (c.started) {
            // The one case that starts is the longest allowed, so it must fill all 253 characters,
            // 69 fixed and 184 of address.
            EXPECT_EQ(std::strlen(gwebcam), 253u);
            EXPECT_NE(std::string(gwebcam).find(c.url + "?dev=" + kId + "'\""), std::string::npos);
        } else {
            // A refusal must also clear the command left by the case before, so that no old or
            // shortened text stays behind.
            EXPECT_STREQ(gwebcam, "");
        }
    }
}

TEST_F(Camera, RefreshStartsOneReapedChildPerDigitWindowInSearchOrder) {
    // The shared xdotool stand-in appends a line in several writes, which concurrent reloads
    // interleave; this one writes each line at once.
    const std::string bin = root_ + "/bin";
    // The unquoted $RC_XDOTOOL_WINDOWS splits at blanks, so a search prints one id per line; any
    // other call is only recorded.
    write_script(bin + "/xdotool",
                 "line=xdotool\nfor a in \"$@\"; do line+=\" $(printf %q \"$a\")\"; done\n"
                 "printf '%s\\n' \"$line\" >>\"$RC_STANDIN_LOG\"\n"
                 "if [ \"$1\" = search ]; then for w in $RC_XDOTOOL_WINDOWS; do echo \"$w\"; done; fi\n");
    set_path(bin + ":" + kStandins);
    const std::string digits31(31, '7');
    // An id of 31 digits is taken and one of 32 is not. The "6" that follows it must still be
    // refreshed, so the rest of the long line may neither be read as an id nor swallow the next
    // one.
    const std::string digits32(32, '8');
    struct Case {
        const char* name;
        std::string windows;
        std::vector<std::string> refreshed;
        std::vector<std::string> warnings;
    } cases[] = {
        {"no window", "", {}, {}},
        {"three windows", "44040193 12 900", {"44040193", "12", "900"}, {}},
        {"non-digit ids skipped",
         "5;true 31 x9 7",
         {"31", "7"},
         {"[WARN] window id is not all digits, skipped: 5;true", "[WARN] window id is not all digits, skipped: x9"}},
        {"longer than one piece", digits31 + " " + digits32 + " 6", {digits31, "6"}, {"[WARN] window id too long"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(standin_log_);
        setenv("RC_XDOTOOL_WINDOWS", c.windows.c_str(), 1);
        size_t log_before = log_lines().size();
        testing::internal::CaptureStdout();
        refresh_cam();
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_STREQ(getenv("XAUTHORITY"), (root_ + "/home/orangepi/.Xauthority").c_str());
        std::string expected_out;
        std::vector<std::string> expected_records = {"xdotool search --class chromium-browser"};
        for (const auto& id : c.refreshed) {
            expected_out += "Executing in child process: xdotool windowactivate --sync " + id + " key Ctrl+r\n";
            expected_records.push_back("xdotool windowactivate --sync " + id + " key Ctrl+r");
        }
        // Unlike the records, the printed notices are compared in search order, and all of them
        // must be out by the time refresh_cam returns.
        EXPECT_EQ(out, expected_out);
        // The reloads run concurrently, so they may be recorded in any order.
        ASSERT_TRUE(wait_for([&] { return recorded().size() >= expected_records.size(); }));
        auto records = recorded();
        // The first record keeps its place, since the ids are known only after the search. The
        // wait above guarantees that there is at least this one to step over.
        std::sort(records.begin() + 1, records.end());
        std::sort(expected_records.begin() + 1, expected_records.end());
        EXPECT_EQ(records, expected_records);

        auto lines = log_lines();
        std::vector<std::string> new_lines(lines.begin() + static_cast<long>(log_before), lines.end());
        // One line for each warning plus the closing success message, which is logged even when no
        // window was found.
        ASSERT_EQ(new_lines.size(), c.warnings.size() + 1);
        for (size_t i = 0; i < c.warnings.size(); ++i) EXPECT_NE(new_lines[i].find(c.warnings[i]), std::string::npos);
        EXPECT_NE(new_lines.back().find("[DEBUG] 刷新成功"), std::string::npos);

        // Once every child of ours has ended, none may be left unreaped.
        wait_for([] {
            // An empty list satisfies all_of too, so the wait ends either when no child is left or
            // when only zombies are.
            auto states = child_states();
            return std::all_of(states.begin(), states.end(), [](char s) { return s == 'Z'; });
        });
        // A zombie stays listed until its parent collects it, so a Z found here is a child that
        // nobody waited for.
        auto states = child_states();
        EXPECT_EQ(std::count(states.begin(), states.end(), 'Z'), 0);
    }
}
}  // namespace
