// controller.conf parsing: keys, comments, defaults and warnings that never show the password.
#include <gtest/gtest.h>

#include "core/settings.h"

namespace {
// The settings start with the defaults of ControllerSettings, so a field that no line sets shows
// its default.
struct Parsed {
    ControllerSettings settings;
    std::vector<std::string> warnings;
};

Parsed parse(const std::string& text) {
    Parsed p;
    // Warnings come through a callback, one call each, which lets the tests count them.
    settings_parse(text, p.settings, [&](const std::string& w) { p.warnings.push_back(w); });
    return p;
}
}  // namespace

TEST(Settings, DefaultsWithoutAnyLine) {
    Parsed p = parse("# nothing\n\n");
    EXPECT_EQ(p.settings.broker_host, "127.0.0.1");
    EXPECT_EQ(p.settings.broker_port, 1883);
    EXPECT_EQ(p.settings.broker_user, "");
    EXPECT_EQ(p.settings.broker_password, "");
    EXPECT_EQ(p.settings.config_host, "127.0.0.1");
    EXPECT_EQ(p.settings.camera_page_url, "http://127.0.0.1:8080/camera");
    EXPECT_TRUE(p.warnings.empty());
}

TEST(Settings, EveryKeyIsReadAndTrimmed) {
    // Spaces around keys and values and the carriage return are dropped. Only the first equals
    // sign separates key from value, so the password keeps its own and stays "s3cr=t". The port in
    // config_host remains part of the text.
    Parsed p = parse(
        "broker_host = broker.local\n"
        "  broker_port=18830  \r\n"
        "broker_user = car\n"
        "broker_password = s3cr=t\n"
        "config_host = 10.0.0.2:8081\n"
        "camera_page_url = http://cam/page\n");
    EXPECT_EQ(p.settings.broker_host, "broker.local");
    EXPECT_EQ(p.settings.broker_port, 18830);
    EXPECT_EQ(p.settings.broker_user, "car");
    EXPECT_EQ(p.settings.broker_password, "s3cr=t");
    EXPECT_EQ(p.settings.config_host, "10.0.0.2:8081");
    EXPECT_EQ(p.settings.camera_page_url, "http://cam/page");
    EXPECT_TRUE(p.warnings.empty());
}

TEST(Settings, ProblemsWarnOnceEachAndKeepDefaults) {
    // The first two rows lie just outside the valid ports 1 to 65535. "12ab" must not be read as
    // 12, and an empty value is refused too. The last two rows never set the port, so the default
    // has to survive there as well.
    struct Case {
        const char* text;
        int port;
        const char* warning_part;
    } cases[] = {
        {"broker_port = 0\n", 1883, "bad broker_port"},
        {"broker_port = 65536\n", 1883, "bad broker_port"},
        {"broker_port = 12ab\n", 1883, "bad broker_port"},
        {"broker_port =\n", 1883, "bad broker_port"},
        {"broker_prot = 1\n", 1883, "unknown key 'broker_prot'"},
        {"broker_password hunter2\n", 1883, "not 'key = value'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.settings.broker_port, c.port);
        // Exactly one warning is required, and stopping here keeps the index below valid.
        ASSERT_EQ(p.warnings.size(), 1u);
        EXPECT_NE(p.warnings[0].find(c.warning_part), std::string::npos) << p.warnings[0];
        // This matters for the row without an equals sign: its warning has to describe the problem
        // without quoting the line.
        EXPECT_EQ(p.warnings[0].find("hunter2"), std::string::npos) << "a password never reaches a warning";
    }
}
