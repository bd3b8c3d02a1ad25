// Device ID and version readers: waiting, line ends and the 29-character limit.
#include <gtest/gtest.h>

#include <thread>

#include "core/delay.h"
#include "core/fileopen.h"
#include "core/globals.h"
#include "test_support.h"

using namespace rc_test;

namespace {
int g_sleep_count = 0;
// Each wait of the reader makes the file appear a little later: missing, then empty, then present.
void sleep_then_progress(const timespec*) {
    // The first sleep changes nothing, the second creates an empty file and the third writes the
    // line.
    ++g_sleep_count;
    if (g_sleep_count == 2) write_file(app_dir() + "/Deviceld.txt", "");
    if (g_sleep_count == 3) write_file(app_dir() + "/Deviceld.txt", "AB0102XYZ\nsecond line\n");
}
}  // namespace

// The replaced sleeper avoids real waiting. Attempts one and two find no file, attempt three finds
// it empty and attempt four reads the line, so three sleeps are expected.
TEST(DeviceId, WaitsOneSecondPerAttemptUntilTheFileHasALine) {
    fresh_root();
    g_sleep_count = 0;
    delay_set_sleeper(sleep_then_progress);
    EXPECT_STREQ(device_inspect(), "AB0102XYZ");
    // The sleeper is global; left in place, it would write files during later tests.
    delay_set_sleeper(nullptr);
    EXPECT_EQ(g_sleep_count, 3);
}

// The last case feeds 33 digits and expects the first 29 back.
TEST(DeviceId, LineEndsAreDroppedAndLongLinesCut) {
    struct Case {
        const char* content;
        const char* id;
    } cases[] = {{"AB0101XYZ\n", "AB0101XYZ"},
                 {"AB0101XYZ\r\n", "AB0101XYZ"},
                 {"AB0101XYZ", "AB0101XYZ"},
                 {"123456789012345678901234567890123\n", "12345678901234567890123456789"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        fresh_root();
        write_file(app_dir() + "/Deviceld.txt", c.content);
        EXPECT_STREQ(device_inspect(), c.id);
    }
}

// A missing or empty version file gives null, where the device ID reader would wait.
TEST(Version, FirstLineOrNone) {
    fresh_root();
    EXPECT_EQ(program_version(), nullptr);
    write_file(app_dir() + "/version.conf", "");
    EXPECT_EQ(program_version(), nullptr);
    write_file(app_dir() + "/version.conf", "1.2.3\nextra\n");
    EXPECT_STREQ(program_version(), "1.2.3");
}
