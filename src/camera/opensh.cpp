// Camera page in the board's browser: the launch command, the window search and per-window reloads.
#include "camera/opensh.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "hardware/judg.h"

char gwebcam[254];

namespace {
constexpr const char* kSearchCommand = "xdotool search --class \"chromium-browser\"";
// The search output is read in pieces of at most 31 characters.
constexpr size_t kPieceSize = 32;
// An X window identifier is a 32-bit number: a line longer than one piece is never one.
constexpr size_t kMaxIdLength = kPieceSize - 1;

// One word for a POSIX shell: single quotes, each ' written as '\''.
std::string shell_single_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Escapes what /bin/sh still interprets between double quotes.
std::string double_quote_body(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Starts the reload for one window in a grandchild, so nothing is left for us to reap later.
void refresh_window(const std::string& id) {
    char command[128];
    snprintf(command, sizeof command, "xdotool windowactivate --sync %s key Ctrl+r", id.c_str());
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        perror("Failed to fork");
        return;
    }
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            perror("Failed to fork");
            _exit(1);
        }
        if (grandchild > 0) _exit(0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        perror("Failed to execute command");
        _exit(1);
    }
    // The middle child ends at once; a non-zero status means it already reported its failed fork.
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    printf("Executing in child process: %s\n", command);
    fflush(stdout);
}

// One search output line, already cut at its newline.
void handle_line(const std::string& line, bool overlong) {
    if (overlong) {
        my_zlog_warn("window id too long, skipped: %s...", line.c_str());
        return;
    }
    if (line.empty()) return;
    if (!all_digits(line)) {
        my_zlog_warn("window id is not all digits, skipped: %s", line.c_str());
        return;
    }
    refresh_window(line);
}
}  // namespace

int opencamsh() {
    topic_middle_value();
    const std::string address = gSettings.camera_page_url + "?dev=" + TOPIC3;
    // The command is read by /bin/sh and then by the user's login shell: quote for both.
    const std::string inner = double_quote_body(shell_single_quote(address));
    int len = snprintf(gwebcam, sizeof gwebcam,
                       "su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream %s\"", inner.c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof gwebcam) {
        gwebcam[0] = '\0';
        my_zlog_error("camera page address too long: the browser command needs %d of %zu bytes, browser not started: %s",
                      len + 1, sizeof gwebcam, address.c_str());
        return 1;
    }
    (void)std::system(gwebcam);
    my_zlog_debug("%s", gwebcam);
    my_zlog_debug("open cam");
    return 0;
}

void refresh_cam() {
    setenv("XAUTHORITY", rooted(kXauthorityFile).c_str(), 1);
    FILE* search = popen(kSearchCommand, "r");
    if (search == nullptr) {
        perror("Failed to execute search command");
        return;
    }
    char piece[kPieceSize];
    std::string line;
    bool overlong = false;
    while (fgets(piece, sizeof piece, search) != nullptr) {
        char* newline = strchr(piece, '\n');
        if (newline != nullptr) *newline = '\0';
        // A line that does not fit one piece is never an identifier: drop its rest too.
        if (!overlong) {
            line += piece;
            if (line.size() > kMaxIdLength) {
                overlong = true;
                line.resize(kMaxIdLength);
            }
        }
        if (newline == nullptr && !feof(search)) continue;
        handle_line(line, overlong);
        line.clear();
        overlong = false;
    }
    if (!line.empty() || overlong) handle_line(line, overlong);
    pclose(search);
    my_zlog_debug("刷新成功");
}
