// Test helper: a fresh temporary root with the controller's log open, and the log's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace rc_test
