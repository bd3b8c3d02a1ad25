// Logging: the configuration text, its first and second start, directories, wrappers and line format.
#include <gtest/gtest.h>

#include <regex>

#include "core/log.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// The configuration text typed again line by line, independently of the controller's constant.
const char* const kTypedLines[] = {
    "[global]",
    "strict init = true",
    "buffer min = 1024",
    "buffer max = 2MB",
    "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"",
    "file perms = 600              # \u8bbe\u7f6e\u6587\u4ef6\u6743\u9650",
    "",
    "[formats]",
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"",
    "",
    "[rules]",
    "# \u65e5\u5fd7\u6587\u4ef6\u8def\u5f84\uff0c30\u5929\u8f6e\u8be2\uff0c\u81ea\u52a8\u521b\u5efa\u76ee\u5f55",
    "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond",
};

// Every line gets a newline, the last one included, so the result ends as the built-in text must.
std::string typed_text() {
    std::string text;
    for (const char* line : kTypedLines) text += std::string(line) + "\n";
    return text;
}

// sha256sum prints 64 hex digits and then the file name. Keeping just the digits lets files at
// different paths compare equal.
std::string sha256_of_file(const std::string& path) {
    RunResult r = run_shell("sha256sum " + path);
    return r.out.substr(0, 64);
}
}  // namespace

TEST(LogConfig, BuiltInTextMatchesTypedTextByteForByte) {
    const std::string typed = typed_text();
    // The size counts bytes, not characters: in UTF-8 the six characters of the file perms comment
    // alone take 18.
    EXPECT_EQ(typed.size(), 380u);
    EXPECT_EQ(std::string(config_content), typed);
    fresh_root();
    write_file(test_root() + "/typed.conf", typed);
    write_file(test_root() + "/builtin.conf", config_content);
    EXPECT_EQ(sha256_of_file(test_root() + "/builtin.conf"), sha256_of_file(test_root() + "/typed.conf"));
}

// Both calls use the same root. The first finds no file and writes one; the second finds the
// edited file and must report it without touching its content. Both return 0, so the printed line
// is what tells the two outcomes apart.
TEST(LogConfig, FirstStartCreatesSecondStartLeavesHandEditedFile) {
    fresh_root();
    const std::string conf = app_dir() + "/zlog.conf";
    testing::internal::CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf has been created.\n");
    // Under a root, only the rule's path moves with it.
    std::string expected = typed_text();
    const std::string fixed = "/home/orangepi/car/master/log/log.log";
    // The path occurs once in the typed text, so replacing the first match is enough. The root
    // goes in front of the path and the rest of the rule stays as typed.
    expected.replace(expected.find(fixed), fixed.size(), test_root() + fixed);
    EXPECT_EQ(read_file(conf), expected);

    write_file(conf, "edited by hand\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
    EXPECT_EQ(read_file(conf), "edited by hand\n");
}

TEST(LogConfig, MissingApplicationDirectoryFails) {
    fresh_root();
    // With the parent directory gone, opening the file fails with ENOENT, whose text ends the
    // expected message.
    std::filesystem::remove_all(app_dir());
    testing::internal::CaptureStderr();
    EXPECT_EQ(logconf_create(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create zlog.conf: No such file or directory\n");
}

TEST(LogDirectory, CreatesEveryMissingPrefixWithMode0755) {
    fresh_root();
    // mkdir clears the umask bits from the mode it is given; a umask of 0077 would turn 0755 into
    // 0700. With 0 the modes read below are those the code asked for.
    umask(0);
    const std::string path = test_root() + "/a/b/c/file.log";
    ASSERT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
    for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
        SCOPED_TRACE(dir);
        struct stat st;
        ASSERT_EQ(stat((test_root() + dir).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file itself is never created";
}

TEST(LogDirectory, RefusesWhatCannotBeCreated) {
    fresh_root();
    // A regular file where a directory is needed. The expected message names the prefix that ends
    // at this file, so the walk has to stop there and not go on to sub.
    write_file(test_root() + "/plain", "x");
    const std::string blocked = test_root() + "/plain/sub/file.log";
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_log_dir_if_not_exist(blocked.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create directory: " + test_root() + "/plain/\n");

    // The path is 310 characters long: a slash, 300 times x and the nine of "/file.log". The
    // message is matched by a fragment, so its other wording may change.
    const std::string too_long = "/" + std::string(300, 'x') + "/file.log";
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_log_dir_if_not_exist(too_long.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too long"), std::string::npos);
}

// Walks through the whole life of the log: a call before init, one call per level, two closes and
// a call after them. The six lines expected in the file prove that the first and last calls left
// nothing behind.
TEST(LogLines, WrappersWriteTheMillisecondFormatOnlyWhileOpen) {
    fresh_root();
    my_zlog_info("dropped before init %d", 1);
    testing::internal::CaptureStdout();
    // The configuration has to exist before init reads it. The captured creation message is thrown
    // away, as other tests check it.
    ASSERT_EQ(logconf_create(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_debug("d %d", 1);
    my_zlog_info("Mqttbeat start");
    my_zlog_notice("n");
    my_zlog_warn("w");
    my_zlog_error("e");
    my_zlog_fatal("f");
    my_log_close();
    my_log_close();  // a second close does nothing
    my_zlog_info("dropped after close");

    const auto lines = lines_of(read_file(app_dir() + "/log/log.log"));
    const char* expected[][2] = {{"DEBUG", "d 1"}, {"INFO", "Mqttbeat start"}, {"NOTICE", "n"},
                                 {"WARN", "w"},    {"ERROR", "e"},             {"FATAL", "f"}};
    ASSERT_EQ(lines.size(), 6u);
    // Line i must match entry i, so the order of the calls is checked too. regex_match has to
    // cover the whole line, and text before the date or after the message fails the test.
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i]);
        std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)" + std::string(expected[i][0]) +
                         R"(\] )" + expected[i][1]);
        EXPECT_TRUE(std::regex_match(lines[i], shape));
    }
}

TEST(LogLines, RejectedConfigurationFailsInit) {
    fresh_root();
    // Written by hand in place of logconf_create, so that init meets a key zlog does not know.
    write_file(app_dir() + "/zlog.conf", "[global]\nno such key = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlog init failed\n");
}
