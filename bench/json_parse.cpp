// JSON parse cost as the key count of one object grows: the program's reader
// (objects put in key order once, when they close) beside the library's own
// reader into sorted std::map objects, and beside the library's ordered
// reader, which inserts key by key and searches the object at each insert.
// The text is a bridge message whose arguments are one wide object.
//
// usage: bench_json_parse [rounds] [largest size for the key-by-key reader]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sys/json.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// {"cmd":"get_user_config","args":{"k000000":0,...}}: 12 bytes a key,
// the keys in a scrambled order (sorted input is the easy case).
std::string message(size_t n) {
    std::string text = R"({"cmd":"get_user_config","args":{)";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += fmt::format("\"k{:06}\":0", (i * 7919) % n);
    }
    return text + "}}";
}

template <typename F>
double median_ms(int rounds, F&& f) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const size_t keyed_max = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
    const std::vector<size_t> sizes = {7500, 30000, 120000, 480000};

    std::printf("| keys | bytes | `parse_json` | library, std::map objects | ratio | library, key-by-key ordered |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (size_t n : sizes) {
        const std::string text = message(n);
        double ours = median_ms(rounds, [&] {
            auto v = lumevra::parse_json(text);
            if (!v || v->at("args").size() != n) std::abort();
        });
        double map = median_ms(rounds, [&] {
            auto v = nlohmann::json::parse(text);
            if (v.at("args").size() != n) std::abort();
        });
        std::string keyed = "not run";
        if (n <= keyed_max) {
            double ms = median_ms(n > 10000 ? 1 : rounds, [&] {
                auto v = lumevra::json::parse(text);
                if (v.at("args").size() != n) std::abort();
            });
            keyed = fmt::format("{:.1f} ms", ms);
        }
        std::printf("| %zu | %zu | %.1f ms | %.1f ms | %.2f | %s |\n", n, text.size(), ours, map, ours / map,
                    keyed.c_str());
        std::fflush(stdout);
    }
    return 0;
}
