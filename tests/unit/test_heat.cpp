// CPU temperature text: conversion, what an empty, odd or missing source leaves, the error report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/globals.h"
#include "core/log.h"
#include "core/paths.h"
#include "monitor/heat.h"
#include "fresh_log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
class Heat : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
    }
    void TearDown() override { my_log_close(); }
};
}  // namespace

// The source holds thousandths of a degree: 45230 / 1000 gives 45.23. Only a file that cannot be
// opened gives result 1; text that is not a number counts as zero and still succeeds.
TEST_F(Heat, SourceLineBecomesReportText) {
    struct Case {
        const char* name;
        const char* source;  // null: no file
        int result;
        const char* text;    // expected `temperature`
        const char* error;   // expected on standard error
    } cases[] = {
        {"thousandths", "45230\n", 0, "45.23°C", ""},
        {"leading blanks, below zero", "  -1500\n", 0, "-1.50°C", ""},
        {"number then junk", "51000abc\n", 0, "51.00°C", ""},
        {"not a number", "hot\n", 0, "0.00°C", ""},
        {"empty file keeps the text", "", 0, "30.00°C", ""},
        {"missing file keeps the text", nullptr, 1, "30.00°C", "无法打开温度文件: No such file or directory\n"},
        {"too wide for the buffer keeps the text", "1e20\n", 0, "30.00°C", ""},
    };
    const std::string path = rooted(kThermalFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known earlier reading is put in first, so a case that leaves the text alone can be
        // told from one that writes it.
        std::snprintf(temperature, sizeof temperature, "%s", "30.00°C");
        // Removes the previous case's file, otherwise the missing-file case would still find one.
        std::filesystem::remove(path);
        if (c.source) write_file(path, c.source);
        testing::internal::CaptureStderr();
        EXPECT_EQ(heat_tem(), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_STREQ(temperature, c.text);
    }
}

TEST_F(Heat, ReadingIsKeptAsNumberAndLogged) {
    write_file(rooted(kThermalFile), "45230\n");
    ASSERT_EQ(heat_tem(), 0);
    // Despite its name, temp_str holds a number.
    EXPECT_FLOAT_EQ(temp_str, 45.23f);
    // Two decimals, the degree sign as C2 B0, then C: 8 bytes.
    EXPECT_EQ(std::strlen(temperature), 8u);
    // Nine bytes take in the terminating null. The literal is split because "\xB0C" would be read
    // as one longer hex escape.
    EXPECT_EQ(std::memcmp(temperature, "45.23\xC2\xB0" "C", 9), 0);
    EXPECT_NE(log_text().find("[DEBUG] CPU 温度: 45.23°C"), std::string::npos) << log_text();

    write_file(rooted(kThermalFile), "1e20\n");
    ASSERT_EQ(heat_tem(), 0);
    // A reading too wide for the text, 1e20 / 1000, leaves the earlier number in place as well and
    // logs a warning.
    EXPECT_FLOAT_EQ(temp_str, 45.23f);
    EXPECT_NE(log_text().find("[WARN] CPU temperature"), std::string::npos) << log_text();
}
