// controller.conf reader: lines "key = value", "#" comments; problems are warnings, defaults stay.
#include "core/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/paths.h"

// Turns the settings file into the process-wide gSettings. settings_load reads the whole file and
// passes it to settings_parse, which assigns one recognised key per line and reports problems
// through a callback, so the parser itself does no logging. Nothing here takes a lock; main loads
// the settings before it starts the workers.
ControllerSettings gSettings;

namespace {
std::string trim(const std::string& s) {
    // The carriage return counts as blank, so files with CRLF line ends parse the same.
    const char* blanks = " \t\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool parse_port(const std::string& text, int& port) {
    // Five digits bound the value to 99999, so strtol cannot overflow, and the digit check refuses
    // signs and inner spaces. 65535 passes, 0 and 65536 fail; port is written only on success.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}
}  // namespace

void settings_parse(const std::string& text, ControllerSettings& out,
                    const std::function<void(const std::string&)>& warn) {
    std::istringstream in(text);
    std::string raw;
    int line_no = 0;
    while (std::getline(in, raw)) {
        ++line_no;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // The line is not echoed: it may hold a password.
            warn("line " + std::to_string(line_no) + " is not 'key = value'; ignored");
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "broker_host") {
            out.broker_host = value;
        } else if (key == "broker_port") {
            int port = 0;
            if (parse_port(value, port)) {
                out.broker_port = port;
            } else {
                // Resets the field instead of leaving it, so a bad line that follows a good one
                // also ends at the default, 1883.
                out.broker_port = ControllerSettings{}.broker_port;
                warn("line " + std::to_string(line_no) + ": bad broker_port '" + value + "'; using " +
                     std::to_string(out.broker_port));
            }
        } else if (key == "broker_user") {
            out.broker_user = value;
        } else if (key == "broker_password") {
            out.broker_password = value;
        } else if (key == "config_host") {
            out.config_host = value;
        } else if (key == "camera_page_url") {
            out.camera_page_url = value;
        } else {
            warn("line " + std::to_string(line_no) + ": unknown key '" + key + "'; ignored");
        }
    }
}

void settings_load() {
    const std::string path = rooted(kSettingsFile);
    std::ifstream file(path);
    if (!file) {
        my_zlog_warn("settings file %s not readable; using the defaults", path.c_str());
        return;
    }
    struct stat st;
    // The mask 0077 covers all group and other bits: mode 0640 warns, 0600 does not. The file is
    // loaded either way.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
        my_zlog_warn("settings file %s can be read by other users and holds the broker password; "
                     "make it mode 600", path.c_str());
    std::stringstream text;
    text << file.rdbuf();
    settings_parse(text.str(), gSettings, [&](const std::string& problem) {
        my_zlog_warn("settings file %s: %s", path.c_str(), problem.c_str());
    });
}
