// The capture ring and the two readings of it: the recent window and the
// start-up error digest.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/logs.hpp"
#include "backend/server_state.hpp"

namespace {

using lumevra::backend::error_tail;
using lumevra::backend::LogRing;
using lumevra::backend::recent_logs;
using Lines = std::vector<std::string>;

// Filler lines carry the "[backend]" prefix and no error wording; the error-digest tests below
// expect none of them to count as an error.
std::string ordinary(int i) { return "[backend] line " + std::to_string(i); }

Lines ordinary_range(int from, int to) {  // inclusive
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(ordinary(i));
    return out;
}

// Lines go in list order, so the last element of `lines` becomes the ring's newest line.
void push_all(LogRing& ring, const Lines& lines) {
    for (const auto& l : lines) ring.push(l);
}

TEST(SupervisorLogRing, NewServersHaveNoChildrenAnEmptyRingAndNpmSource) {
    lumevra::backend::Servers servers;
    EXPECT_TRUE(servers.children.empty());
    ASSERT_NE(servers.logs, nullptr);
    EXPECT_EQ(servers.logs->size(), 0u);
    EXPECT_EQ(servers.mode, lumevra::backend::BackendMode::NpmSource);
}

TEST(SupervisorLogRing, FullRingDropsItsOldestLine) {
    LogRing ring;
    push_all(ring, ordinary_range(1, 2000));
    ASSERT_EQ(ring.size(), 2000u);
    EXPECT_EQ(ring.last(1), Lines{ordinary(2000)});
    EXPECT_EQ(ring.last(2000).front(), ordinary(1));

    ring.push(ordinary(2001));
    EXPECT_EQ(ring.size(), 2000u);
    EXPECT_EQ(ring.last(5000), ordinary_range(2, 2001));

    // 2499 more pushes make 4500 in all, and the newest 2000 start at 4500 - 2000 + 1 = 2501.
    push_all(ring, ordinary_range(2002, 4500));
    EXPECT_EQ(ring.size(), 2000u);
    EXPECT_EQ(ring.last(2000), ordinary_range(2501, 4500));
}

TEST(SupervisorLogRing, LastCopiesTheNewestLinesOldestFirst) {
    LogRing ring;
    EXPECT_TRUE(ring.last(10).empty());
    push_all(ring, ordinary_range(1, 5));
    EXPECT_TRUE(ring.last(0).empty());
    EXPECT_EQ(ring.last(3), ordinary_range(3, 5));
    EXPECT_EQ(ring.last(5), ordinary_range(1, 5));
    EXPECT_EQ(ring.last(99), ordinary_range(1, 5));
    // A copy: the ring keeps its lines.
    EXPECT_EQ(ring.size(), 5u);
    ring.push("[cloud] later");
    EXPECT_EQ(ring.last(2), (Lines{ordinary(5), "[cloud] later"}));
}

TEST(SupervisorLogRing, ConcurrentWritersLoseNothingBeyondTheBoundAndKeepTheirOrder) {
    LogRing ring;
    constexpr int kWriters = 4;
    constexpr int kEach = 700;  // 2800 in all: the ring overflows while they write
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&ring, w] {
            // Each writer tags its lines "[wN] i", so character 2 is the writer's digit and the
            // number starts at offset 5; this parse needs kWriters to stay at ten or fewer.
            for (int i = 0; i < kEach; ++i) ring.push("[w" + std::to_string(w) + "] " + std::to_string(i));
        });
    for (auto& t : writers) t.join();
    ASSERT_EQ(ring.size(), 2000u);
    // Only the oldest lines go, so what survives of each writer is its own
    // newest lines, in its order, with no gap.
    std::vector<int> last_seen(kWriters, -1);
    for (const auto& line : ring.last(2000)) {
        int w = line[2] - '0';
        int i = std::stoi(line.substr(5));
        // A writer's first surviving line can have any index, since the overflow may have dropped
        // its older lines; from there each line must follow the previous one by exactly one.
        if (last_seen[w] >= 0) {
            EXPECT_EQ(i, last_seen[w] + 1) << line;
        }
        last_seen[w] = i;
    }
    // A writer still present must end on its last index, 699. One whose every line was dropped
    // stays at -1 and is skipped.
    for (int w = 0; w < kWriters; ++w) {
        if (last_seen[w] >= 0) {
            EXPECT_EQ(last_seen[w], kEach - 1) << w;
        }
    }
}

TEST(SupervisorRecentLogs, WindowIsTheLast200OldestFirst) {
    struct Case {
        int held;
        int first;  // first line of the window
    };
    const Case cases[] = {{0, 1}, {1, 1}, {10, 1}, {199, 1}, {200, 1}, {201, 2}, {2000, 1801}, {3000, 2801}};
    for (const auto& c : cases) {
        LogRing ring;
        push_all(ring, ordinary_range(1, c.held));
        EXPECT_EQ(recent_logs(ring), ordinary_range(c.first, c.held)) << c.held;
    }
}

TEST(SupervisorErrorTail, OrdinaryLinesAllComeBackInOrder) {
    EXPECT_TRUE(error_tail({}).empty());
    EXPECT_EQ(error_tail(ordinary_range(1, 10)), ordinary_range(1, 10));
    EXPECT_EQ(error_tail(ordinary_range(1, 30)), ordinary_range(1, 30));
    // Past 30 lines only the last 30 remain.
    EXPECT_EQ(error_tail(ordinary_range(1, 31)), ordinary_range(2, 31));
    LogRing ring;
    push_all(ring, ordinary_range(1, 2000));
    EXPECT_EQ(error_tail(recent_logs(ring)), ordinary_range(1971, 2000));
}

// A line placed before the last 30 shows up only when it counts as an error.
TEST(SupervisorErrorTail, WhichLinesCountAsErrors) {
    struct Case {
        std::string line;
        bool error;
    };
    // By this table a line counts when it holds "error" in any ASCII letter case, even inside a
    // word, or the exact marker "[backend!]" anywhere in it. "[cloud!]" alone does not count, and
    // here letters outside ASCII do not match.
    const Case cases[] = {
        {"[cloud] Something Error happened", true},
        {"[backend] TypeError: x is undefined", true},
        {"[cloud] ERROR", true},
        {"[cloud] eRrOr", true},
        {"[backend] errors: 3", true},
        {"[cloud] no_error_here", true},
        {"[cloud!] boom", false},
        {"[cloud!] err or", false},
        {"[cloud] erro r", false},
        {"[backend!] all good", true},
        {"[backend!] ", true},
        {"[cloud] says [backend!] inside", true},
        {"[BACKEND!] loud", false},
        {"[backend !] spaced", false},
        {"[backend] \xef\xbd\x85rror", false},        // full-width e
        {"[backend] \xc3\x89RROR", false},            // É lower-cases to é, not e
        {"[backend] \xe4\xb8\xad ERROR \xe6\x96\x87", true},
    };
    // The case's line goes first with 40 fillers after it, so the last 30 are fillers 11..40 and
    // the line can only come back ahead of them, as an error.
    for (const auto& c : cases) {
        Lines recent = {c.line};
        Lines filler = ordinary_range(1, 40);
        recent.insert(recent.end(), filler.begin(), filler.end());
        Lines expected;
        if (c.error) expected.push_back(c.line);
        Lines tail = ordinary_range(11, 40);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(error_tail(recent), expected) << c.line;
    }
}

TEST(SupervisorErrorTail, DuplicateErrorsStayDuplicateTailLinesGoOnce) {
    // 44 lines in all. Errors outside the tail keep every copy, while "same", which appears twice
    // within the tail, comes back once at its place.
    Lines recent = {"[backend!] failed", ordinary(1), "[backend!] failed"};
    for (int i = 2; i <= 40; ++i) recent.push_back(ordinary(i));
    recent.push_back("[backend] same");
    recent.push_back("[backend] same");
    // Last 30: ordinary 13..40, then "same" twice.
    Lines expected = {"[backend!] failed", "[backend!] failed"};
    Lines tail = ordinary_range(13, 40);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back("[backend] same");
    EXPECT_EQ(error_tail(recent), expected);
}

TEST(SupervisorErrorTail, OrdinaryLineSeenBeforeTheTailStillAppearsOnceFromIt) {
    // 37 lines: the last 30 are ordinary 7..35 plus the second "listening". The first copy is
    // neither an error nor in the tail, so it is left out.
    Lines recent = {"[backend] listening"};
    for (int i = 1; i <= 35; ++i) recent.push_back(ordinary(i));
    recent.push_back("[backend] listening");
    Lines expected = ordinary_range(7, 35);
    expected.push_back("[backend] listening");
    EXPECT_EQ(error_tail(recent), expected);
}

TEST(SupervisorErrorTail, ErrorInTheTailIsListedOnceAtItsErrorPlace) {
    // The early error sits outside the tail. Both "late failure" lines sit inside it and move up
    // to the error list with both copies kept, so the tail keeps only ordinary 3..30.
    Lines recent = {"[cloud] early Error"};
    for (int i = 1; i <= 20; ++i) recent.push_back(ordinary(i));
    recent.push_back("[backend!] late failure");
    for (int i = 21; i <= 30; ++i) recent.push_back(ordinary(i));
    recent.push_back("[backend!] late failure");  // the same text again, also in the tail
    // Window: 33 lines; tail: ordinary 3..20, late, 21..30, late.
    Lines expected = {"[cloud] early Error", "[backend!] late failure", "[backend!] late failure"};
    Lines tail = ordinary_range(3, 30);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(error_tail(recent), expected);
}

TEST(SupervisorErrorTail, OnlyTheWindowIsRead) {
    LogRing ring;
    // 201 lines with the error as the oldest, so the 200-line window starts at ordinary 1 and the
    // digest is only the tail 171..200.
    ring.push("[backend!] too old to show");
    push_all(ring, ordinary_range(1, 200));
    auto digest = error_tail(recent_logs(ring));
    EXPECT_EQ(digest, ordinary_range(171, 200));
}

TEST(SupervisorErrorTail, NeverMoreThan200Lines) {
    // 2000 captured lines: all errors but the last 30, which are ordinary.
    LogRing ring;
    for (int i = 1; i <= 1970; ++i) ring.push("[backend!] e" + std::to_string(i));
    push_all(ring, ordinary_range(1, 30));
    // The window holds e1801..e1970 and the 30 ordinary lines: 170 errors plus a 30-line tail make
    // exactly 200.
    auto digest = error_tail(recent_logs(ring));
    ASSERT_EQ(digest.size(), 200u);
    EXPECT_EQ(digest.front(), "[backend!] e1801");
    EXPECT_EQ(digest[169], "[backend!] e1970");
    EXPECT_EQ(Lines(digest.begin() + 170, digest.end()), ordinary_range(1, 30));

    // Every line an error, every line the same.
    LogRing same;
    for (int i = 0; i < 2000; ++i) same.push("[cloud] Error");
    // All 200 window lines are errors and duplicate errors stay, so the digest is 200 copies and
    // the tail adds none.
    auto all = error_tail(recent_logs(same));
    EXPECT_EQ(all, Lines(200, "[cloud] Error"));
}

}  // namespace
