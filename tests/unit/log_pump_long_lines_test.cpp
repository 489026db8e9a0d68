// A line longer than a captured line may be is cut, the rest becoming the
// next line, without splitting a character; a child that never ends its line
// leaves the reader's memory flat. Real pipes, real children.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/log_pump.hpp"
#include "backend/server_state.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace {

using namespace std::chrono_literals;
using lumevra::backend::LogRing;
using lumevra::backend::PUMP_MAX_LINE_BYTES;
using Lines = std::vector<std::string>;

constexpr size_t kMax = PUMP_MAX_LINE_BYTES;

// Feeds the chunks through a real pipe to one reader and answers what it captured.
Lines pump_chunks(const std::vector<std::string>& chunks) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    auto ring = std::make_shared<LogRing>();
    std::thread reader(lumevra::backend::log_pump, fds[0], "[backend]", ring);
    for (const auto& c : chunks) {
        auto st = lumevra::write_all(fds[1], c);
        if (!st) throw std::runtime_error(st.error().message());
    }
    ::close(fds[1]);
    reader.join();
    return ring->last(lumevra::backend::LOG_RING_CAPACITY);
}

// The same bytes written at once, and in pieces of a few sizes.
std::vector<std::vector<std::string>> ways_to_write(const std::string& bytes) {
    std::vector<std::vector<std::string>> ways = {{bytes}};
    for (size_t piece : {size_t{1}, size_t{4093}, kMax - 1, kMax + 1}) {
        std::vector<std::string> chunks;
        for (size_t at = 0; at < bytes.size(); at += piece) chunks.push_back(bytes.substr(at, piece));
        ways.push_back(std::move(chunks));
    }
    return ways;
}

std::string line(const std::string& text) { return "[backend] " + text; }

// Lines as a failure message can show them: a long one by its length, its
// ends and a digest of all its bytes.
Lines shown(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
        if (l.size() <= 80) {
            out.push_back(l);
            continue;
        }
        out.push_back(std::to_string(l.size()) + " bytes: " + l.substr(0, 24) + "..." + l.substr(l.size() - 12) +
                      " #" + std::to_string(std::hash<std::string>{}(l)));
    }
    return out;
}

TEST(LogPumpLongLines, CutAtTheLimitWithoutSplittingACharacter) {
    const std::string a(kMax, 'a');
    const std::string two = "\xc3\xa9";                 // é
    const std::string three = "\xe4\xb8\xad";           // 中
    const std::string four = "\xf0\x9f\x98\x80";        // 😀
    struct Case {
        const char* name;
        std::string bytes;
        Lines expected;
    };
    const Case cases[] = {
        {"exactly_the_limit", a + "\n", {line(a)}},
        {"exactly_the_limit_crlf", a + "\r\n", {line(a)}},
        {"one_over", a + "b\n", {line(a), line("b")}},
        {"one_over_crlf", a + "b\r\n", {line(a), line("b")}},
        {"cr_then_more_text", a + "\rx\n", {line(a), line("\rx")}},
        {"three_times_and_a_bit_without_line_end", a + a + a + "tail", {line(a), line(a), line(a), line("tail")}},
        {"then_the_next_line_is_whole", a + "bc\nnext\n", {line(a), line("bc"), line("next")}},
        {"two_byte_character_across_the_limit", std::string(kMax - 1, 'a') + two + "b\n",
         {line(std::string(kMax - 1, 'a')), line(two + "b")}},
        {"three_byte_character_across_the_limit", std::string(kMax - 2, 'a') + three + "b\n",
         {line(std::string(kMax - 2, 'a')), line(three + "b")}},
        {"four_byte_character_across_the_limit", std::string(kMax - 1, 'a') + four + "\n",
         {line(std::string(kMax - 1, 'a')), line(four)}},
        {"character_ending_at_the_limit", std::string(kMax - 3, 'a') + three + "z\n",
         {line(std::string(kMax - 3, 'a') + three), line("z")}},
        {"undecodable_part_dropped_alone", std::string(kMax - 1, 'a') + "\xff" + "ok\n",
         {line("ok")}},
    };
    for (const auto& c : cases) {
        for (const auto& chunks : ways_to_write(c.bytes))
            EXPECT_EQ(shown(pump_chunks(chunks)), shown(c.expected)) << c.name << " in " << chunks.size() << " writes";
    }
}

TEST(LogPumpLongLines, CutPointTable) {
    using lumevra::backend::line_cut;
    const struct {
        std::string text;
        size_t limit;
        size_t cut;
    } cases[] = {
        {"abc", 5, 3},
        {"abcdef", 5, 5},
        {"abcd\xc3\xa9", 5, 4},            // é would start at 4 and end past the limit
        {"ab\xe4\xb8\xad\x7a", 4, 2},      // 中 spans 2..4
        {"a\xf0\x9f\x98\x80z", 3, 1},      // 😀 spans 1..4
        {"\x80\x80\x80\x80\x80\x80", 5, 5},  // not UTF-8: cut where the limit says
    };
    for (const auto& c : cases) EXPECT_EQ(line_cut(c.text, c.limit), c.cut) << c.text;
}

// AddressSanitizer holds freed blocks back before it reuses them (its
// quarantine, 256 MiB unless ASAN_OPTIONS says otherwise), so under it the
// lines the ring let go of still count in the peak, with its shadow memory
// and the guard zones around each block. A reader that kept the line whole
// would still need a gibibyte more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerMib = 400;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kSanitizerMib = 400;
#else
constexpr long kSanitizerMib = 0;
#endif
#else
constexpr long kSanitizerMib = 0;
#endif

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
    return -1;
}

TEST(LogPumpLongLines, AGibibyteWithoutALineEndKeepsMemoryFlat) {
    // The child writes 1 GiB of NUL bytes (valid UTF-8) and never ends the
    // line, then "tail". The reader holds at most one line's worth; the ring
    // holds its 2000 lines of at most 64 KiB each.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak resident size starts again from here
    }
    const long before_kb = std::max(status_kb("VmRSS"), status_kb("VmHWM"));
    ASSERT_GT(before_kb, 0);

    lumevra::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "head -c 1073741824 /dev/zero; printf tail"};
    o.stdout_mode = lumevra::Stdio::Pipe;
    o.stderr_mode = lumevra::Stdio::Null;
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    auto ring = std::make_shared<LogRing>();
    lumevra::backend::spawn_log_pumps(*child, ring, "backend");
    auto status = child->wait();
    ASSERT_TRUE(status && status->success());
    // The readers let go of the ring when their streams have ended.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (ring.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ring.use_count(), 1);

    const long growth_mib = (status_kb("VmHWM") - before_kb) / 1024;
    // The full ring: 2000 lines of 64 KiB is 125 MiB; a reader that kept the
    // line whole would have needed 1 GiB at least.
    EXPECT_LT(growth_mib, 200 + kSanitizerMib) << "peak resident size grew by " << growth_mib << " MiB";

    ASSERT_EQ(ring->size(), lumevra::backend::LOG_RING_CAPACITY);
    EXPECT_EQ(ring->last(1), Lines{line("tail")});
    Lines kept = ring->last(lumevra::backend::LOG_RING_CAPACITY);
    const std::string full = line(std::string(kMax, '\0'));
    for (size_t i = 0; i + 1 < kept.size(); ++i) ASSERT_TRUE(kept[i] == full) << "line " << i << ": " << shown({kept[i]})[0];
}

}  // namespace
