// Timing and counting helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "../tests/fixtures/home_fixture.hpp"
#include "sys/watchdog.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The middle value (the upper one of an even count); 0 for no values.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double fastest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Median wall time of `rounds` runs of `f`.
template <typename F>
double median_ms(int rounds, F&& f) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        v.push_back(ms_since(t0));
    }
    return median(std::move(v));
}

// User plus system CPU time so far of RUSAGE_SELF, RUSAGE_THREAD, or the
// children waited for (RUSAGE_CHILDREN).
inline double cpu_ms(int who = RUSAGE_SELF) {
    rusage r{};
    getrusage(who, &r);
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

// This process's voluntary context switches so far.
inline long switches() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_nvcsw;
}

// A bridge message whose arguments are one object of `n` keys, 12 bytes a
// key, in a scrambled order (sorted input is the easy case for a reader).
// `head` comes before "cmd", e.g. a key field.
inline std::string wide_message(size_t n, std::string_view head = {}) {
    std::string text = "{";
    text += head;
    text += R"("cmd":"get_user_config","args":{)";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += fmt::format("\"k{:06}\":0", (i * 7919) % n);
    }
    return text + "}}";
}

// The proportional set size of a live process in KiB (its private pages and
// its share of the pages it maps with others); -1 once it is gone.
inline double pss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (in >> key) {
        if (key == "Pss:") {
            double kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

// The PSS in KiB of each servers' watchdog that `parent` started (for the
// benchmarks that link the test fixtures).
inline std::vector<double> watchdog_pss_kib(int parent) {
    std::vector<double> out;
    const std::string name = std::string(lumevra::watchdog::kProgramName) + '\0';
    for (int pid : lumevra::fixtures::children_of(parent)) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        if (std::string(std::istreambuf_iterator<char>(cmdline), {}) != name) continue;
        if (double kib = pss_kib(pid); kib >= 0) out.push_back(kib);
    }
    return out;
}

}  // namespace bench
