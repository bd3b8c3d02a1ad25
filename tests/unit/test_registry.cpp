// Model registry, device ID checks and topic names.
#include <gtest/gtest.h>

#include <vector>

#include "core/delay.h"
#include "core/globals.h"
#include "hardware/judg.h"
#include "test_support.h"

using namespace rc_test;

namespace {
// The sleeper is a plain function pointer and cannot capture anything, so the requested pauses are
// collected in a global, which a test must clear before use.
std::vector<timespec> g_sleeps;
void record_sleep(const timespec* ts) { g_sleeps.push_back(*ts); }
}  // namespace

// The second argument is the modulus. 0xFFFFFFFF is larger than these sums and leaves them whole,
// while 10 keeps the last digit: 1625649 goes to bucket 9. The six codes fall into six different
// buckets.
TEST(Registry, HashesAndBucketsOfTheSixModels) {
    struct Case {
        const char* code;
        unsigned int raw;
        unsigned int bucket;
    } cases[] = {{"0101", 1624625, 5}, {"0102", 1624626, 6}, {"0201", 1625649, 9},
                 {"0202", 1625650, 0}, {"0301", 1626673, 3}, {"0401", 1627697, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(hash(c.code, 0xFFFFFFFFu), c.raw);
        EXPECT_EQ(hash(c.code, 10), c.bucket);
    }
}

TEST(Registry, FindsRegisteredCodesOnly) {
    HashTable* t = createHashTable(10);
    hash_insert_init(t);
    // An index of -1 means not found. "01" and "0101x" show that neither a prefix nor a longer
    // string matches a registered code.
    struct Case {
        const char* code;
        int index;
    } cases[] = {{"0101", 1}, {"0102", 2}, {"0201", 3}, {"0202", 4}, {"0301", 5},
                 {"0401", 6}, {"0501", -1}, {"01", -1}, {"", -1}, {"0101x", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(find(t, c.code), c.index);
    }
    freeHashTable(t);
}

TEST(Registry, NewestEntryOfABucketIsFoundFirst) {
    // A single bucket forces both entries into the same chain.
    HashTable* t = createHashTable(1);
    insert(t, "a", 1);
    insert(t, "a", 2);
    EXPECT_EQ(find(t, "a"), 2);
    freeHashTable(t);
}

TEST(RegistryDeathTest, UnknownModelIndexEndsTheProcessWithStatusZero) {
    // The call ends its process, so it runs in a child. The empty pattern accepts whatever the
    // child prints.
    EXPECT_EXIT(Device_judg(-1, "0501"), testing::ExitedWithCode(0), "");
}

TEST(DeviceId, OnlyShortPlainIdsAreAccepted) {
    // A null result means that the ID is accepted. The limit lies between 14 and 15 characters,
    // and an empty ID passes this check.
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {{"AB0101XYZ", true}, {"A-b_0401", true},       {"12345678901234", true},
                 {"123456789012345", false}, {"AB0101 XY", false}, {"AB0101;rm", false},
                 {"AB0101\"x", false},       {"AB0101$(x)", false}, {"../0101", false}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(device_id_problem(c.id) == nullptr, c.ok);
    }
}

TEST(DeviceFileInit, BringsUpTheModelPausesAndNamesTheTopics) {
    fresh_root();
    // The model code is the four characters after the first two, here 0401, while the topics use
    // the whole ID without its line ending.
    write_file(app_dir() + "/Deviceld.txt", "XY0401Z\r\n");
    g_sleeps.clear();
    // The pause of 20 seconds is recorded instead of waited for.
    delay_set_sleeper(record_sleep);
    ASSERT_EQ(Device_File_Init(), 0);
    delay_set_sleeper(nullptr);
    EXPECT_EQ(AppExit_pin_pwm, 401);
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(g_sleeps[0].tv_sec, 20);
    EXPECT_EQ(g_sleeps[0].tv_nsec, 0);
    EXPECT_STREQ(TOPIC, "app2dev/XY0401Z");
    EXPECT_STREQ(TOPIC2, "dev2app/XY0401Z");
    EXPECT_STREQ(TOPIC3, "XY0401Z");
}

TEST(DeviceFileInit, RefusesAnIdThatDoesNotFitTheTopics) {
    fresh_root();
    // This ID has 15 characters, one more than the check allows, though its model code 0101 is
    // registered.
    write_file(app_dir() + "/Deviceld.txt", "AB0101XYZ012345\n");
    EXPECT_EQ(Device_File_Init(), 5);
    EXPECT_EQ(AppExit_pin_pwm, 0) << "nothing is brought up";
}
