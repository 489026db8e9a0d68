// Start-up time, process start to the launcher page's load-finished, of the
// application and of a bare web-view window loading the same page, measured
// alternately in one run. Prints medians, the ratio and the application's own
// breakdown (to window created, to the end of the start-up hook, to load)
// and the memory of the backend's watchdog that the window started.
// The application starts on a generated backend home whose backend only
// sleeps, so its start-up hook does all its work (ports, spawn) and no server
// answers; every start clears ports 5679 and 4000.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <ctime>

#include <poll.h>
#include <unistd.h>

#include "../tests/fixtures/home_fixture.hpp"
#include "bench_support.hpp"
#include "sys/process.hpp"

namespace fs = std::filesystem;
using namespace lumevra;
using bench::median;

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::map<std::string, long long> read_marks(const fs::path& p) {
    std::map<std::string, long long> marks;
    std::ifstream in(p);
    std::string name;
    long long t;
    while (in >> name >> t) marks.emplace(name, t);
    return marks;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void stop(Child& child) {
    // SIGTERM runs the exit path, which ends the backend the start-up hook started.
    (void)child.kill(SIGTERM);
    if (auto done = child.wait_for(std::chrono::seconds(5)); done && *done) return;
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

// One launch: the marks relative to the moment before spawn, in ms.
std::map<std::string, double> launch(const std::vector<std::string>& argv, const fs::path& home,
                                     const fs::path& backend_home, std::vector<double>* watchdog_pss = nullptr) {
    fs::path trace = home / "trace.txt";
    fs::path errors = home / "stderr.txt";
    fs::remove(trace);
    SpawnOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.env["HOME"] = home.string();
    o.env["ZELVOR_VIDAD_HOME"] = backend_home.string();
    o.env["LUMEVRA_TRACE_FILE"] = trace.string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bench-bus";
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Pipe;
    long long start = now_ns();
    auto child = spawn(o);
    if (!child) {
        std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
        std::exit(1);
    }
    // Its standard error goes to a file, read only when the launch fails. A
    // process the program started may keep the pipe open after it ends, so
    // the reader stops once the program has ended and the pipe is quiet.
    std::atomic<bool> ended{false};
    std::thread drain([fd = child->take_stderr(), errors, &ended] {
        std::ofstream out(errors, std::ios::binary);
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                out.write(buf, n);
            } else if (ended.load()) {
                break;
            }
        }
        ::close(fd);
    });
    std::map<std::string, long long> marks;
    for (int i = 0; i < 3000 && !marks.count("load-finished"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        marks = read_marks(trace);
    }
    // The window's backend watchdog, with the page loaded.
    if (watchdog_pss) *watchdog_pss = bench::watchdog_pss_kib(child->pid());
    stop(*child);
    ended = true;
    drain.join();
    std::map<std::string, double> out;
    for (auto& [k, v] : marks) out[k] = static_cast<double>(v - start) / 1e6;
    if (!out.count("load-finished")) {
        std::fprintf(stderr, "%s: no load-finished; marks reached:", argv[0].c_str());
        for (auto& [k, v] : out) std::fprintf(stderr, " %s=%.1fms", k.c_str(), v);
        std::fprintf(stderr, "\nits standard error:\n%s\n", slurp(errors).c_str());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup APP BARE UI_FOLDER [RUNS]\n");
        return 2;
    }
    int runs = argc > 4 ? std::atoi(argv[4]) : 15;
    char tmpl[] = "/tmp/lumevra-bench-XXXXXX";
    fs::path home = mkdtemp(tmpl);
    lumevra::fixtures::free_server_ports();
    lumevra::fixtures::HomeFixture backend(home / "work", {.sleeper = true});
    std::vector<double> app, bare, window, hook, watchdog_pss;
    // One warm-up launch each, so both start from the same cache state.
    launch({argv[1]}, home, backend.home());
    launch({argv[2], argv[3]}, home, backend.home());
    for (int i = 0; i < runs; ++i) {
        std::vector<double> pss;
        auto a = launch({argv[1]}, home, backend.home(), &pss);
        auto b = launch({argv[2], argv[3]}, home, backend.home());
        watchdog_pss.insert(watchdog_pss.end(), pss.begin(), pss.end());
        if (!a.count("load-finished") || !b.count("load-finished")) {
            std::fprintf(stderr, "a launch did not finish loading\n");
            return 1;
        }
        app.push_back(a["load-finished"]);
        bare.push_back(b["load-finished"]);
        window.push_back(a["window-created"]);
        hook.push_back(a["setup-done"] - a["window-created"]);
    }
    lumevra::fixtures::free_server_ports();
    std::error_code ec;  // a desktop portal may still hold a mount under a HOME
    fs::remove_all(home, ec);
    double ma = median(app), mb = median(bare);
    std::printf("runs=%d\n", runs);
    std::printf("app_load_finished_median_ms=%.1f\n", ma);
    std::printf("bare_load_finished_median_ms=%.1f\n", mb);
    std::printf("ratio=%.3f\n", ma / mb);
    std::printf("app_window_created_median_ms=%.1f\n", median(window));
    std::printf("app_startup_hook_median_ms=%.1f\n", median(hook));
    std::printf("app_watchdog_pss_median_kib=%.0f (of %zu)\n", median(watchdog_pss), watchdog_pss.size());
    return 0;
}
