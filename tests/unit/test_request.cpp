// Configuration request: the request body and how each kind of answer changes the settings.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cloud/request.h"
#include "core/globals.h"
#include "core/log.h"
#include "fresh_log.h"

using namespace rc_test;

namespace {
using Lines = std::vector<std::string>;

// The defaults equal what reset_settings() puts in the globals, so {} in the table means that the
// answer changed nothing. For the two texts, nullopt stands for a null pointer and differs from an
// empty string.
struct Settings {
    bool buzzer = false;
    double shot = 0.7;
    double warn = 0;
    double err = 0;
    std::optional<std::string> force_version;
    std::optional<std::string> err_msg;
    int32_t err_code = 0;
};

void reset_settings() {
    enable_buzzer_value = false;
    shot_speed_value = 0.7;
    warn_voltage_value = 0;
    err_voltage_value = 0;
    // The two texts are heap copies owned by the globals. Setting each pointer to null after the
    // free makes a repeated reset harmless, since freeing null does nothing.
    std::free(force_versionptr);
    force_versionptr = nullptr;
    std::free(errMsgptr);
    errMsgptr = nullptr;
    errCodeValue = 0;
}

// Turning the pointer into an optional lets the table compare contents and still tell null from an
// empty text.
std::optional<std::string> text_of(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

class Request : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        reset_settings();
    }
    void TearDown() override {
        my_log_close();
        reset_settings();
    }
};

const std::string kAllFive =
    R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"9.9.1","warn_voltage":11.1,)"
    R"("err_voltage":10.5,"shot_speed":0.555}})";
// Values are logged with two decimals, so 0.555 appears as 0.56 although the stored setting stays
// 0.555.
const Lines kAllFiveLines = {"DEBUG enable_buzzer: true", "DEBUG force_versionptr: 9.9.1",
                             "DEBUG warn_voltage_value: 11.10", "DEBUG err_voltage_value: 10.50",
                             "DEBUG shot_speed_value: 0.56"};
// The order follows Settings, with shot second, not the order of the keys in the answer.
const Settings kAllFiveApplied = {true, 0.555, 11.1, 10.5, "9.9.1", "ok", 0};

// The value is inserted without quotes and so reaches the parser as a number. The empty errMsg is
// a string too, which is why these cases expect "" and not nullopt.
std::string with_shot(const std::string& value) {
    return R"({"errCode":0,"errMsg":"","data":{"shot_speed":)" + value + "}}";
}
}  // namespace

TEST_F(Request, AnswerTable) {
    // The codes are 0 for applied, 1 for text that does not parse, 2 for missing data, 3 for a
    // missing errCode and 6 for a non-zero errCode. Data is checked before errCode: {"x":1} lacks
    // both and gives 2. A missing errMsg only warns.
    struct Case {
        const char* name;
        std::string answer;
        int code;
        Lines lines;
        std::string err;
        // A rejecting errCode is itself stored, but errMsg and the data are not; 1e12 does not fit
        // and is stored as INT_MAX. A shot_speed from 0 to 1 inclusive is taken. For 1.01 the old
        // value stays, and the log line shows that kept 0.70.
        Settings after;
    } cases[] = {
        {"all five settings", kAllFive, 0, kAllFiveLines, "", kAllFiveApplied},
        {"errCode 5 applies nothing", R"({"errCode":5,"errMsg":"no","data":{"shot_speed":0.2,"enable_buzzer":true}})",
         6, {}, "", {false, 0.7, 0, 0, std::nullopt, std::nullopt, 5}},
        {"huge errCode is clamped and rejects", R"({"errCode":1e12,"data":{}})", 6, {"WARN errMsg数据段为空"}, "",
         {false, 0.7, 0, 0, std::nullopt, std::nullopt, INT_MAX}},
        {"errCode as a string does not block",
         R"({"errCode":"0","errMsg":"x","data":{"enable_buzzer":false,"shot_speed":0.3}})", 0,
         {"DEBUG enable_buzzer: false", "DEBUG shot_speed_value: 0.30"}, "",
         {false, 0.3, 0, 0, std::nullopt, "x", 0}},
        {"no errMsg warns and applies", R"({"errCode":0,"data":{"warn_voltage":12}})", 0,
         {"WARN errMsg数据段为空", "DEBUG warn_voltage_value: 12.00"}, "", {false, 0.7, 12, 0, std::nullopt, std::nullopt, 0}},
        {"shot_speed 1 taken", with_shot("1"), 0, {"DEBUG shot_speed_value: 1.00"}, "", {false, 1.0, 0, 0, {}, "", 0}},
        {"shot_speed 0 taken", with_shot("0"), 0, {"DEBUG shot_speed_value: 0.00"}, "", {false, 0.0, 0, 0, {}, "", 0}},
        {"shot_speed 1.01 kept", with_shot("1.01"), 0, {"DEBUG shot_speed_value: 0.70"}, "", {false, 0.7, 0, 0, {}, "", 0}},
        {"shot_speed -0.1 kept", with_shot("-0.1"), 0, {"DEBUG shot_speed_value: 0.70"}, "", {false, 0.7, 0, 0, {}, "", 0}},
        {"wrong types are ignored silently",
         R"({"errCode":0,"errMsg":3,"data":{"enable_buzzer":"yes","force_version":5,"warn_voltage":"11",)"
         R"("err_voltage":null,"shot_speed":"0.5"}})",
         0, {}, "", {}},
        {"data not an object only counts as present", R"({"errCode":0,"errMsg":"m","data":[1]})", 0, {}, "",
         {false, 0.7, 0, 0, std::nullopt, "m", 0}},
        {"upper-case keys", R"({"ERRCODE":0,"ERRMSG":"m","DATA":{"SHOT_SPEED":0.5}})", 0,
         {"DEBUG shot_speed_value: 0.50"}, "", {false, 0.5, 0, 0, std::nullopt, "m", 0}},
        {"no data", R"({"errCode":0,"errMsg":"m"})", 2, {"WARN date数据段为空"}, "", {}},
        {"no data and no errCode", R"({"x":1})", 2, {"WARN date数据段为空"}, "", {}},
        {"no errCode", R"({"data":{"shot_speed":0.1}})", 3, {"WARN errCode数据段为空"}, "", {}},
        {"not JSON", "<html>", 1, {}, "Error before: [<html>]\n", {}},
        {"empty body", "", 1, {}, "Error before: []\n", {}},
        {"JSON number", "42", 2, {"WARN date数据段为空"}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer changes only the settings it carries, so values from the case before would
        // otherwise show up in this one.
        reset_settings();
        // The log keeps growing over the whole table. The count taken here marks where the lines
        // of this case begin.
        size_t before = log_messages().size();
        testing::internal::CaptureStderr();
        int code = analysis_request_json(c.answer.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        Lines all = log_messages();
        // The whole tail is compared, so an unexpected extra line fails as well as a missing one.
        EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()), c.lines);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(enable_buzzer_value, c.after.buzzer);
        EXPECT_DOUBLE_EQ(shot_speed_value, c.after.shot);
        EXPECT_DOUBLE_EQ(warn_voltage_value, c.after.warn);
        EXPECT_DOUBLE_EQ(err_voltage_value, c.after.err);
        EXPECT_EQ(text_of(force_versionptr), c.after.force_version);
        EXPECT_EQ(text_of(errMsgptr), c.after.err_msg);
        EXPECT_EQ(errCodeValue, c.after.err_code);
    }
}

TEST_F(Request, CopiesOutliveTheAnswerAndASecondAnswerReplacesThem) {
    std::string answer = kAllFive;
    ASSERT_EQ(analysis_request_json(answer.c_str()), 0);
    // The buffer is overwritten with spaces before the checks, so a setting that still pointed
    // into it would no longer read as expected.
    answer.assign(answer.size(), ' ');
    EXPECT_STREQ(force_versionptr, "9.9.1");
    EXPECT_STREQ(errMsgptr, "ok");
    // The second answer brings new values for both texts, so each older copy has to give way.
    ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":"two","data":{"force_version":"10"}})"), 0);
    EXPECT_STREQ(force_versionptr, "10");
    EXPECT_STREQ(errMsgptr, "two");
}

TEST_F(Request, BodyIsTheDeviceIdAlone) {
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", "RC0101-abc");
    char* body = wirte_json();
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, R"({"device_id":"RC0101-abc"})");
    // The caller owns the returned body and releases it through cJSON's own free function.
    cJSON_free(body);
    // Building the body also logs it, as the latest message.
    EXPECT_EQ(log_messages().back(), R"(DEBUG {"device_id":"RC0101-abc"})");
}
