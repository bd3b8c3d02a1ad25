// Test helpers: a fresh temporary root with the controller's log open, and the log read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "test_support.h"

namespace rc_test {

// Empties the root, writes the logging configuration (its notice on stdout is swallowed) and opens
// the log; the root, or an empty text when the log could not be opened.
inline std::string fresh_root_with_log() {
    std::string root = fresh_root();
    testing::internal::CaptureStdout();
    logconf_create();
    testing::internal::GetCapturedStdout();
    return logprject_Init() == 0 ? root : std::string();
}

inline std::string log_text() { return read_file(app_dir() + "/log/log.log"); }

// Every log line as "LEVEL message", date and time cut off.
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(log_text())) {
        size_t open = line.find(" [");
        size_t close = line.find("] ", open);
        if (open != std::string::npos && close != std::string::npos)
            out.push_back(line.substr(open + 2, close - open - 2) + " " + line.substr(close + 2));
    }
    return out;
}

}  // namespace rc_test
