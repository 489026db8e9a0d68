// From the moment the backend starts answering its health route to the web
// view arriving at the backend's page, in the real window, over N launches.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/fixtures/home_fixture.hpp"
#include "sys/process.hpp"

using namespace lumevra;
namespace stdfs = std::filesystem;

namespace {

// The stamp of the first line of `file` that ends with `suffix`, or -1.
long long stamp_of(const stdfs::path& file, const std::string& suffix) {
    // The stamp is the text before the first space, read as a long long. std::stoll throws if that
    // text is not a number.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The suffix test matches the end of the line: "1200 GET /" ends with "GET /" and gives
        // 1200.
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return std::stoll(line.substr(0, line.find(' ')));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_launcher_to_backend LUMEVRA [LAUNCHES]\n");
        return 2;
    }
    const int launches = argc > 2 ? std::atoi(argv[2]) : 20;
    char tmpl[] = "/tmp/lumevra-bench-XXXXXX";
    const stdfs::path tmp = ::mkdtemp(tmpl);
    std::vector<double> gaps;
    for (int i = 0; i < launches; ++i) {
        // The ports are cleared before every launch, so each launch's backend starts without a
        // leftover server holding them.
        fixtures::free_server_ports();
        const auto root = tmp / fmt::format("run-{}", i);
        fixtures::HomeFixture fx(root / "work");
        fx.configure_backend({{"stamp", true}});
        SpawnOptions o;
        o.program = argv[1];
        o.env["HOME"] = (root / "home").string();
        o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
        o.stdout_mode = Stdio::Null;
        o.stderr_mode = Stdio::Null;
        auto app = spawn(o);
        if (!app) return 1;
        long long listening = -1, page = -1;
        // Polls up to 3000 times, 10 ms apart (about 30 s), stopping as soon as the request log
        // shows the page request.
        for (int k = 0; k < 3000 && page < 0; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            page = stamp_of(fx.requests_log(), "GET /");
        }
        // The listening stamp is read once, after the page was reached or the polling ran out.
        listening = stamp_of(fx.events_log(), "listening 5679");
        (void)app->kill(SIGTERM);
        (void)app->wait();
        // A failed launch is skipped, not fatal. The program returns 1 only when no launch
        // succeeded.
        if (listening < 0 || page < 0) {
            std::fprintf(stderr, "launch %d: the page was not reached\n", i);
            continue;
        }
        // Dividing by 1e6 turns the stamps into milliseconds. For example, 1000000000 and
        // 2200000000 give 1200 ms.
        gaps.push_back((page - listening) / 1e6);
    }
    fixtures::free_server_ports();
    std::error_code ec;  // a desktop portal may still hold a mount under a HOME
    stdfs::remove_all(tmp, ec);
    if (gaps.empty()) return 1;
    // The median is the upper middle value: with 4 gaps it is sorted[2].
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    // The targets are only printed, not checked. main falls off its end and returns 0 whenever any
    // gap was measured.
    fmt::print("backend answering to web view at its page, {} launches: median {:.0f} ms, worst {:.0f} ms, best {:.0f} ms "
               "(targets: median <= 1350, worst <= 1750)\n",
               sorted.size(), sorted[sorted.size() / 2], sorted.back(), sorted.front());
}
