#include "sys/task_pool.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace lumevra {
namespace {

// Per-thread state that takes a moment to release when its thread ends, as
// a library's thread-local state does.
std::atomic<int> released{0};

struct SlowThreadState {
    bool used = false;
    ~SlowThreadState() {
        if (!used) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released.fetch_add(1);
    }
};

thread_local SlowThreadState thread_state;

TEST(TaskPool, DestructorReturnsOnceItsThreadsHaveEnded) {
    released = 0;
    std::atomic<int> ran{0};
    {
        TaskPool pool(4);
        for (int i = 0; i < 8; ++i)
            pool.spawn([&] {
                thread_state.used = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ran.fetch_add(1);
            });
    }
    EXPECT_EQ(ran.load(), 8);
    // Every worker's per-thread state is gone: none is still ending.
    EXPECT_GE(released.load(), 1) << "the pool was gone before any of its workers had ended";
    const int after = released.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(released.load(), after) << "a worker was still ending after the pool was gone";
}

}  // namespace
}  // namespace lumevra
