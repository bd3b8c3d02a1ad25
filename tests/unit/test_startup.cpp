// Start-up exit statuses of the real binary in temporary roots.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace rc_test;

namespace {
// A null device_id leaves the ID file out, and a null stderr_part or log_part skips that check.
// env is either empty or one NAME=value pair placed before the command.
struct Start {
    const char* name;
    bool app_dir;
    const char* zlog_conf;  // null: let the controller write its own
    const char* device_id;
    const char* env;
    int status;
    const char* stderr_part;
    const char* log_part;
};

std::string trace_of(const std::string& root) { return read_file(root + "/gpio.trace"); }
}  // namespace

TEST(Startup, EachFailingStepEndsWithItsOwnStatus) {
    // An ID without a known model ends with status 0, not with an error status. "0101" alone fails
    // the same way although it is a registered code, because the code is looked for after two
    // leading characters.
    const Start cases[] = {
        {"application directory missing", false, nullptr, nullptr, "", 1,
         "Failed to create zlog.conf: No such file or directory", nullptr},
        {"logging configuration rejected", true, "[global]\nbogus = 1\n", "AB0101XYZ", "", 2, "zlog init failed",
         nullptr},
        {"GPIO set-up fails", true, nullptr, "AB0101XYZ", "SIM_GPIO_SETUP_RESULT=-1", 3, nullptr,
         "[FATAL] WiringPi setup failed!"},
        {"unknown model code", true, nullptr, "AB0501XYZ", "", 0, nullptr, "[ERROR] 没有找到设备号"},
        {"ID shorter than a model code", true, nullptr, "0101", "", 0, nullptr, "[ERROR] 没有找到设备号"},
        {"ID too long", true, nullptr, "AB0101XYZ0123456", "", 5, nullptr, "longer than 14 characters"},
        {"ID with a shell character", true, nullptr, "AB0101;reboot", "", 5, nullptr,
         "character outside A-Z a-z 0-9 - _"},
    };
    for (const Start& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = fresh_root();
        // fresh_root() has just created this directory, so the case that needs it missing removes
        // it again.
        if (!c.app_dir) std::filesystem::remove_all(app_dir());
        if (c.zlog_conf) write_file(app_dir() + "/zlog.conf", c.zlog_conf);
        if (c.device_id) write_file(app_dir() + "/Deviceld.txt", std::string(c.device_id) + "\n");
        // The time limit turns a controller that keeps running into status 124, which no case
        // expects, so a hang fails instead of blocking the tests.
        RunResult r = run_shell("cd " + root + " && env CONTROLLER_ROOT=" + root + " SIM_GPIO_TRACE=" + root +
                                "/gpio.trace " + c.env + " timeout 15 " RC_CONTROLLER_BINARY);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.stderr_part) {
            EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
        }
        // A missing log file reads as empty text, so the search below fails cleanly.
        const std::string log = read_file(app_dir() + "/log/log.log");
        if (c.log_part) {
            EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
        }
        // These are the cases refused because of their ID, after GPIO set-up has already run.
        if (c.status == 0 || c.status == 5) {
            // No model output was touched: only the power monitor's bus pins 0 and 1 saw calls.
            for (const auto& line : lines_of(trace_of(root))) {
                std::istringstream in(line);
                long long t;
                std::string name;
                int pin = -1;
                in >> t >> name >> pin;
                // This call takes no pin, so its line has none to check.
                if (name == "wiringPiSetup") continue;
                EXPECT_TRUE(pin == 0 || pin == 1) << line;
            }
        }
    }
}
