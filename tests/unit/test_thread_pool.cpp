// Worker thread pool: bounds, growth, private arguments, the reaper's retirements and destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "auxiliary/pthrpoll.h"

using namespace std::chrono_literals;

namespace {
// What a test task does, chosen by its int: wait at gate A or B, or return at once.
constexpr int kGateA = 0;
constexpr int kGateB = 1;
constexpr int kQuick = 2;

struct Gates {
    std::mutex lock;
    std::condition_variable changed;
    bool open[2] = {false, false};
    int gated_started = 0;
    int finished = 0;
    std::vector<int> seen;  // the ints that tasks received, in the order they ran
};
Gates* g_gates = nullptr;
thread_pool* g_pool = nullptr;  // for tasks that add tasks
std::atomic<int> g_failed_adds{0};

void gated_task(void* arg) {
    int v = *static_cast<int*>(arg);
    std::unique_lock<std::mutex> l(g_gates->lock);
    g_gates->seen.push_back(v);
    if (v == kGateA || v == kGateB) {
        ++g_gates->gated_started;
        g_gates->changed.notify_all();
        g_gates->changed.wait(l, [v] { return g_gates->open[v]; });
    }
    ++g_gates->finished;
    g_gates->changed.notify_all();
}

// Records its int; used where the value itself is what is checked.
void recording_task(void* arg) {
    int v = *static_cast<int*>(arg);
    std::lock_guard<std::mutex> l(g_gates->lock);
    g_gates->seen.push_back(v);
    ++g_gates->finished;
    g_gates->changed.notify_all();
}

// Adds two children with depth - 1 until depth 0.
void spawning_task(void* arg) {
    int depth = *static_cast<int*>(arg);
    for (int i = 0; depth > 0 && i < 2; ++i) {
        int child = depth - 1;
        if (thread_pool_add_task(g_pool, spawning_task, &child) != 0) ++g_failed_adds;
    }
    std::lock_guard<std::mutex> l(g_gates->lock);
    ++g_gates->finished;
    g_gates->changed.notify_all();
}

// Polls the pool's counts; the pool offers no condition to wait on for them.
template <typename Pred>
bool eventually(thread_pool* pool, Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(thread_pool_get_counts(pool))) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// True when live stays at least `floor` for the whole period (a reaper pass or more).
bool stays_at_least(thread_pool* pool, int floor, std::chrono::milliseconds period) {
    auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        if (thread_pool_get_counts(pool).live < floor) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ThreadPool : public testing::Test {
protected:
    void SetUp() override {
        g_gates = &gates;
        g_failed_adds = 0;
    }
    void TearDown() override {
        open(kGateA);
        open(kGateB);
        thread_pool_destroy(pool);
        g_pool = nullptr;
        g_gates = nullptr;
    }

    void start(int min, int max) {
        pool = thread_pool_init(min, max);
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(eventually(pool, [min](auto c) { return c.live == min; }));
    }
    void open(int gate) {
        std::lock_guard<std::mutex> l(gates.lock);
        gates.open[gate] = true;
        gates.changed.notify_all();
    }
    template <typename Pred>
    bool wait_gates(Pred pred) {
        std::unique_lock<std::mutex> l(gates.lock);
        return gates.changed.wait_for(l, 5s, [&] { return pred(gates); });
    }
    // Adds one task and waits until every worker holds a gated task, so that the queue length
    // and the number of live workers at the next add are known.
    void add_synced(int what) {
        ASSERT_EQ(thread_pool_add_task(pool, gated_task, &what), 0);
        if (what != kQuick) ++gated_added;
        int created = thread_pool_get_counts(pool).created;
        ASSERT_TRUE(wait_gates([&](const Gates& g) { return g.gated_started == std::min(gated_added, created); }));
    }

    Gates gates;
    thread_pool* pool = nullptr;
    int gated_added = 0;
};
}  // namespace

TEST_F(ThreadPool, InitRefusesBadBoundsWithEinval) {
    const int bounds[][2] = {{0, 4}, {3, 2}, {2, 0}, {-1, 3}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(testing::Message() << b[0] << "," << b[1]);
        errno = 0;
        EXPECT_EQ(thread_pool_init(b[0], b[1]), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(ThreadPool, InitStartsMinWorkersThatRunTasksSideBySide) {
    start(2, 4);
    EXPECT_EQ(thread_pool_get_counts(pool).created, 2);
    int a = kGateA;
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &a), 0);
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &a), 0);
    EXPECT_TRUE(wait_gates([](const Gates& g) { return g.gated_started == 2; }));
    EXPECT_EQ(thread_pool_get_counts(pool).live, 2);
}

TEST_F(ThreadPool, GrowsByOneWhenTheQueueOutgrowsTheLiveWorkersUpToMax) {
    start(1, 3);
    // Workers created after each add while every worker is held: growth needs more queued
    // nodes than live workers, and stops at max however long the queue gets.
    const int expected_created[] = {1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3};
    for (size_t i = 0; i < std::size(expected_created); ++i) {
        SCOPED_TRACE(i + 1);
        add_synced(kGateA);
        EXPECT_EQ(thread_pool_get_counts(pool).created, expected_created[i]);
    }
    open(kGateA);
    EXPECT_TRUE(wait_gates([](const Gates& g) { return g.finished == 12; }));
}

TEST_F(ThreadPool, EachTaskGetsItsOwnCopyOfTheCallersInt) {
    start(1, 1);
    add_synced(kGateA);
    int value = 0;
    for (int i = 10; i < 15; ++i) {
        value = i;
        ASSERT_EQ(thread_pool_add_task(pool, recording_task, &value), 0);
    }
    value = -99;
    open(kGateA);
    ASSERT_TRUE(wait_gates([](const Gates& g) { return g.finished == 6; }));
    EXPECT_EQ(gates.seen, (std::vector<int>{kGateA, 10, 11, 12, 13, 14}));
}

TEST_F(ThreadPool, ReaperRetiresSurplusWorkersWithinAboutASecondButNeverBelowMin) {
    start(2, 4);
    for (int i = 0; i < 8; ++i) add_synced(kGateA);
    ASSERT_EQ(thread_pool_get_counts(pool).live, 4);
    auto released = std::chrono::steady_clock::now();
    open(kGateA);
    EXPECT_TRUE(eventually(pool, [](auto c) { return c.live == 2 && c.queued == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - released, 3s);
    EXPECT_TRUE(stays_at_least(pool, 2, 1500ms));
    EXPECT_EQ(thread_pool_get_counts(pool).live, 2);
}

TEST_F(ThreadPool, ExitMarkersStillQueuedCountAgainstTheNextRetirement) {
    start(1, 4);
    // Tasks 1-3 hold three workers at gate A, task 4 holds the fourth at gate B; 5-8 wait queued.
    for (int what : {kGateA, kGateA, kGateA, kGateB, kQuick, kQuick, kQuick, kQuick}) add_synced(what);
    ASSERT_EQ(thread_pool_get_counts(pool).created, 4);
    // The fourth worker drains the queue; the reaper queues three exit markers, it takes one and
    // two stay queued behind the long tasks.
    open(kGateB);
    ASSERT_TRUE(eventually(pool, [](auto c) { return c.live == 3; }));
    std::this_thread::sleep_for(2500ms);  // two more reaper passes
    thread_pool_counts c = thread_pool_get_counts(pool);
    EXPECT_EQ(c.live, 3);
    EXPECT_EQ(c.queued, 2);
    EXPECT_EQ(c.pending_exits, 2);

    open(kGateA);
    EXPECT_TRUE(eventually(pool, [](auto c) { return c.live == 1 && c.queued == 0; }));
    EXPECT_TRUE(stays_at_least(pool, 1, 1500ms));
    int quick = kQuick;
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &quick), 0);
    EXPECT_TRUE(wait_gates([](const Gates& g) { return g.finished == 9; }));
}

TEST_F(ThreadPool, DestroyRunsQueuedTasksBeforeItReturns) {
    start(1, 1);
    add_synced(kGateA);
    for (int i = 0; i < 5; ++i) add_synced(kQuick);
    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        thread_pool_destroy(pool);
        returned = true;
    });
    // The held worker keeps the pool alive until gate A opens; adding fails once shutdown is set.
    int extra = 0;
    int quick = kQuick;
    while (thread_pool_add_task(pool, gated_task, &quick) == 0) {
        ++extra;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(returned);
    open(kGateA);
    destroyer.join();
    pool = nullptr;
    std::lock_guard<std::mutex> l(gates.lock);
    EXPECT_EQ(gates.finished, 6 + extra);
}

TEST_F(ThreadPool, NullPoolFunctionOrValueIsRefusedAndNothingIsQueued) {
    start(1, 2);
    int v = 1;
    EXPECT_EQ(thread_pool_add_task(nullptr, recording_task, &v), -1);
    EXPECT_EQ(thread_pool_add_task(pool, nullptr, &v), -1);
    EXPECT_EQ(thread_pool_add_task(pool, recording_task, nullptr), -1);
    thread_pool_counts c = thread_pool_get_counts(pool);
    EXPECT_EQ(c.queued, 0);
    EXPECT_EQ(c.live, 1);  // a null function queued would have been taken as an exit marker
    thread_pool_destroy(nullptr);
}

TEST_F(ThreadPool, TasksMayAddTasks) {
    start(2, 4);
    g_pool = pool;
    int depth = 3;
    ASSERT_EQ(thread_pool_add_task(pool, spawning_task, &depth), 0);
    EXPECT_TRUE(wait_gates([](const Gates& g) { return g.finished == 15; }));
    EXPECT_EQ(g_failed_adds.load(), 0);
}
