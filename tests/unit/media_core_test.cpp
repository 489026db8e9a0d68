// The engines' building blocks: the first-come-first-served semaphore, the
// generation-checked memo, the permit runner, and the reading of batch requests.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/fair_semaphore.hpp"
#include "media/media_core.hpp"
#include "media/memo.hpp"
#include "media/thumb_cmd.hpp"
#include "sys/json.hpp"

namespace {

using namespace lumevra::media;
using namespace std::chrono_literals;
using lumevra::json;

// Asks for a permit and blocks the calling thread until it is granted.
void acquire_blocking(FairSemaphore& sem) {
    // The promise is set from inside the grant callback, which can run on whichever thread later
    // calls release, and the future's wait holds this thread until then; capturing granted by
    // reference relies on this function not returning before the callback has run.
    std::promise<void> granted;
    auto held = granted.get_future();
    sem.acquire_async([&granted] { granted.set_value(); });
    held.wait();
}

// Asks for a permit that must be granted at once.
void take_free_permit(FairSemaphore& sem) {
    // The flag is read as soon as acquire_async returns, so this passes only if a free permit runs
    // the callback on the calling thread before the call returns; an ASSERT failure here leaves
    // only this helper, not the calling test.
    bool granted = false;
    sem.acquire_async([&granted] { granted = true; });
    ASSERT_TRUE(granted) << "a free permit was not granted at once";
}

// Trace with one permit: 0 is granted at once, 1 and 2 queue, and each release hands the permit
// straight to the head of the queue. Only the release after 3 has been served finds nobody
// waiting, so available goes back to 1 and 4 is served at once.
TEST(FairSemaphore, ReleaseHandsThePermitToTheFirstWaiterNotToALaterAsker) {
    FairSemaphore sem(1);
    std::vector<int> granted;
    auto ask = [&](int who) { sem.acquire_async([&granted, who] { granted.push_back(who); }); };
    ask(0);
    ASSERT_EQ(granted, std::vector<int>{0});  // free, nobody waiting: granted at once
    ask(1);
    ask(2);
    EXPECT_EQ(granted, std::vector<int>{0});
    sem.release();
    EXPECT_EQ(granted, (std::vector<int>{0, 1}));
    // The permit went to waiter 1 without ever being free: a newcomer queues behind waiter 2.
    EXPECT_EQ(sem.available(), 0u);
    ask(3);
    EXPECT_EQ(granted, (std::vector<int>{0, 1}));
    sem.release();
    EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
    sem.release();
    EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3}));
    sem.release();
    EXPECT_EQ(sem.available(), 1u);
    ask(4);
    EXPECT_EQ(granted.back(), 4);
    EXPECT_EQ(sem.available(), 0u);
}

// Both permits are taken by the test thread first, so every worker has to queue instead of
// slipping in.
TEST(FairSemaphore, BlockedThreadsAreServedInTheOrderTheyAsked) {
    FairSemaphore sem(2);
    take_free_permit(sem);
    take_free_permit(sem);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            acquire_blocking(sem);
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            sem.release();
        });
        // Each thread is queued before the next one starts asking.
        while (sem.waiting() != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    // One release starts a chain: each worker records itself and then releases, which passes the
    // permit to the next queued thread.
    sem.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // This returns the second permit, still held by the test thread, so the count can reach 2
    // again.
    sem.release();
    EXPECT_EQ(sem.available(), 2u);
}

// 16 threads each take and give back a permit 200 times while a counter tracks how many hold one
// at once.
TEST(FairSemaphore, NeverMoreHoldersThanPermits) {
    FairSemaphore sem(3);
    std::atomic<int> holders{0}, peak{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                acquire_blocking(sem);
                int now = ++holders;
                int p = peak.load();
                // compare_exchange_weak reloads p when it fails, so the loop ends once peak
                // already holds now or more.
                while (now > p && !peak.compare_exchange_weak(p, now)) {}
                --holders;
                sem.release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(sem.available(), 3u);
}

// get hands back a copy, so pushing onto it leaves the stored vector as it was; a second put under
// the same key replaces the value, and size stays 1.
TEST(Memo, LookupsCopyAndInsertsReplace) {
    Memo<std::string, std::vector<float>> memo;
    EXPECT_EQ(memo.get("a"), std::nullopt);
    ASSERT_TRUE(memo.put("a", {1.0f}, memo.generation()));
    auto copy = memo.get("a");
    ASSERT_TRUE(copy);
    copy->push_back(2.0f);
    EXPECT_EQ(memo.get("a"), std::optional<std::vector<float>>(std::vector<float>{1.0f}));
    ASSERT_TRUE(memo.put("a", {3.0f}, memo.generation()));
    EXPECT_EQ(memo.get("a"), std::optional<std::vector<float>>(std::vector<float>{3.0f}));
    EXPECT_EQ(memo.size(), 1u);
}

// The generation read before clear is passed to put; after clear that put returns false and stores
// nothing, while a put with the current generation succeeds.
TEST(Memo, WorkBegunBeforeAClearCannotPutItsResultBack) {
    Memo<std::string, int> memo;
    const uint64_t before = memo.generation();
    ASSERT_TRUE(memo.put("old", 1, before));
    memo.clear();
    EXPECT_EQ(memo.size(), 0u);
    EXPECT_FALSE(memo.put("late", 2, before));
    EXPECT_EQ(memo.get("late"), std::nullopt);
    EXPECT_TRUE(memo.put("fresh", 3, memo.generation()));
    EXPECT_EQ(memo.get("fresh"), std::optional<int>(3));
}

// Keys are w*1000000 + k%5000, so writer 2 at step 7 uses 2000007 and writers never share a key.
TEST(Memo, ClearRacingWithInsertsLeavesNothingFromBeforeIt) {
    // Writers put keys tagged with the generation they read; after a clear no
    // key of an earlier generation may remain.
    Memo<int, uint64_t> memo;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 0; !stop.load(); ++k) {
                uint64_t g = memo.generation();
                memo.put(w * 1000000 + k % 5000, g, g);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        std::this_thread::sleep_for(1ms);
        memo.clear();
        const uint64_t now = memo.generation();
        // Every 97th key of each writer's range is sampled; a value found there is the generation
        // its writer read, so anything below the generation after clear means an older put got
        // back in.
        for (int w = 0; w < 4; ++w)
            for (int k = 0; k < 5000; k += 97)
                if (auto g = memo.get(w * 1000000 + k)) {
                    ASSERT_GE(*g, now);
                }
    }
    stop = true;
    for (auto& t : writers) t.join();
}

// 40 jobs share 2 permits; every job blocks on the condition variable until open is set, then
// returns a follow-up that counts answers.
TEST(PermitRunner, WorkQueuesBehindThePermitsWithoutAThreadEach) {
    auto sem = std::make_shared<FairSemaphore>(2);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0}, peak{0}, answered{0};
    std::vector<int> started;
    {
        PermitRunner runner(sem);
        for (int i = 0; i < 40; ++i) {
            runner.submit([&, i]() -> std::function<void()> {
                int now = ++running;
                int p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {}
                {
                    std::unique_lock lock(mu);
                    started.push_back(i);
                    cv.wait(lock, [&] { return open; });
                }
                --running;
                return [&] { ++answered; };
            });
        }
        // Everything is queued; only two run, on no more than two lanes.
        while (running.load() < 2) std::this_thread::sleep_for(1ms);
        // The pause gives any job that wrongly got past the permits time to start and push running
        // above 2.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(running.load(), 2);
        EXPECT_LE(runner.lanes(), 2u);
        // 40 submitted minus the 2 running leaves 38 queued on the semaphore.
        EXPECT_EQ(sem->waiting(), 38u);
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }  // the runner waits for all work
    EXPECT_EQ(answered.load(), 40);
    EXPECT_LE(peak.load(), 2);
    ASSERT_EQ(started.size(), 40u);
    EXPECT_EQ(sem->available(), 2u);
}

// With one permit and first-come-first-served queueing, 200 jobs must run strictly in submission
// order.
TEST(PermitRunner, WithOnePermitWorkRunsExactlyInTheOrderAsked) {
    auto sem = std::make_shared<FairSemaphore>(1);
    std::mutex mu;
    std::vector<int> order;
    {
        PermitRunner runner(sem);
        for (int i = 0; i < 200; ++i) {
            runner.submit([&, i]() -> std::function<void()> {
                std::lock_guard lock(mu);
                order.push_back(i);
                // Returning nullptr gives no follow-up, and the runner is expected to accept that.
                return nullptr;
            });
        }
    }
    std::vector<int> want(200);
    for (int i = 0; i < 200; ++i) want[i] = i;
    EXPECT_EQ(order, want);
}

// The first job throws; the second still runs its follow-up, and the permit count ends at 1, so
// the throw did not keep the permit.
TEST(PermitRunner, WorkThatThrowsStillReleasesItsPermit) {
    auto sem = std::make_shared<FairSemaphore>(1);
    std::atomic<int> done{0};
    {
        PermitRunner runner(sem);
        runner.submit([]() -> std::function<void()> { throw std::runtime_error("boom"); });
        runner.submit([&]() -> std::function<void()> { return [&] { ++done; }; });
    }
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(sem->available(), 1u);
}

struct ReqCase {
    const char* reqs;
    const char* reason;  // nullptr: accepted
};

TEST(ThumbReqs, ObjectsAndTriplesAreReadWithTheReadersTexts) {
    const ReqCase cases[] = {
        {R"([])", nullptr},
        {R"([{"src":"/a","ts_ms":1}])", nullptr},
        {R"([{"src":"/a","ts_ms":1,"max_w":null,"other":[1]}])", nullptr},
        {R"([["/a",1,null],["/b",2,320]])", nullptr},
        {R"({})", "invalid type: map, expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected struct ThumbReq"},
        {R"(["/a"])", "invalid type: string \"/a\", expected struct ThumbReq"},
        {R"([{"src":"/a"}])", "missing field `ts_ms`"},
        {R"([{"ts_ms":1}])", "missing field `src`"},
        {R"([{}])", "missing field `src`"},
        {R"([{"src":5,"ts_ms":1}])", "invalid type: integer `5`, expected a string"},
        {R"([{"src":null,"ts_ms":1}])", "invalid type: null, expected a string"},
        {R"([{"src":"/a","ts_ms":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"src":"/a","ts_ms":1.5}])", "invalid type: floating point `1.5`, expected u64"},
        {R"([{"src":"/a","ts_ms":"1"}])", "invalid type: string \"1\", expected u64"},
        {R"([{"src":"/a","ts_ms":1,"max_w":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
        {R"([{"src":"/a","ts_ms":1,"max_w":"w"}])", "invalid type: string \"w\", expected u32"},
        // Fields are read in key order: max_w before src before ts_ms.
        {R"([{"src":5,"ts_ms":"x","max_w":"w"}])", "invalid type: string \"w\", expected u32"},
        {R"([{"src":5,"ts_ms":"x"}])", "invalid type: integer `5`, expected a string"},
        {R"([[]])", "invalid length 0, expected struct ThumbReq with 3 elements"},
        {R"([["/a",1]])", "invalid length 2, expected struct ThumbReq with 3 elements"},
        {R"([[1,1,null]])", "invalid type: integer `1`, expected a string"},
        {R"([["/a",1,null,4]])", "invalid length 4, expected fewer elements in array"},
        // The first bad request ends the reading.
        {R"([{"src":"/a","ts_ms":1},{"src":"/b"},["/c"]])", "missing field `ts_ms`"},
    };
    for (const auto& c : cases) {
        // As the calls arrive: parsed, so every object's keys are in byte order.
        auto parsed = lumevra::parse_json(c.reqs);
        // Every input is valid JSON, so a failure here is a parsing fault rather than a request
        // case.
        ASSERT_TRUE(parsed) << c.reqs;
        auto reqs = decode_thumb_reqs(*parsed);
        if (c.reason) {
            ASSERT_FALSE(reqs) << c.reqs;
            // The whole error text is compared, so any change in the reader's wording breaks these
            // cases.
            EXPECT_EQ(reqs.error().message(), c.reason) << c.reqs;
        } else {
            EXPECT_TRUE(reqs) << c.reqs << ": " << reqs.error().message();
        }
    }
    // Parsed straight from text with keys in the written order, mixing one triple and one object;
    // the results keep input order, and a null max_w comes back as nullopt.
    auto reqs = decode_thumb_reqs(json::parse(R"([["/b",2,320],{"max_w":null,"ts_ms":7,"src":"/a"}])"));
    ASSERT_TRUE(reqs);
    ASSERT_EQ(reqs->size(), 2u);
    EXPECT_EQ((*reqs)[0].src, "/b");
    EXPECT_EQ((*reqs)[0].ts_ms, 2u);
    EXPECT_EQ((*reqs)[0].max_w, std::optional<uint32_t>(320));
    EXPECT_EQ((*reqs)[1].src, "/a");
    EXPECT_EQ((*reqs)[1].ts_ms, 7u);
    EXPECT_EQ((*reqs)[1].max_w, std::nullopt);
}

}  // namespace
