// Log helpers shared by the cloud link tests: open the log in a fresh root, read it back as messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "test_support.h"

namespace rc_test {

// Fresh root, logging configuration written (its stdout notice swallowed) and the log opened.
inline void open_fresh_log() {
    fresh_root();
    testing::internal::CaptureStdout();
    logconf_create();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
}

// Every log line as "LEVEL message", date and time cut off.
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(read_file(app_dir() + "/log/log.log"))) {
        size_t open = line.find(" [");
        size_t close = line.find("] ", open);
        if (open != std::string::npos && close != std::string::npos)
            out.push_back(line.substr(open + 2, close - open - 2) + " " + line.substr(close + 2));
    }
    return out;
}

}  // namespace rc_test
