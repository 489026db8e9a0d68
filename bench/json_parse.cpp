// JSON parse cost as the key count of one object grows: the program's reader
// (objects put in key order once, when they close) beside the library's own
// reader into sorted std::map objects, and beside the library's ordered
// reader, which inserts key by key and searches the object at each insert.
// The text is a bridge message whose arguments are one wide object.
//
// usage: bench_json_parse [rounds] [largest size for the key-by-key reader]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "sys/json.hpp"

using namespace bench;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const size_t keyed_max = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
    const std::vector<size_t> sizes = {7500, 30000, 120000, 480000};

    std::printf("| keys | bytes | `parse_json` | library, std::map objects | ratio | library, key-by-key ordered |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (size_t n : sizes) {
        const std::string text = wide_message(n);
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
