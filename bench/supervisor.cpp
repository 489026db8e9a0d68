// Supervisor figures: the start-up hook's own cost, the memory of the
// backend's watchdog, the snapshot's cost per 100 MB (the database alone,
// and with a -wal and -shm), the readiness round trip, and log capture under
// a flood of lines written at once and written one per write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "../tests/fixtures/home_fixture.hpp"
#include "backend/data_dir.hpp"
#include "backend/log_pump.hpp"
#include "backend/ready.hpp"
#include "sys/process.hpp"

using namespace lumevra;
namespace stdfs = std::filesystem;
using namespace bench;

namespace {

long long mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::map<std::string, long long> read_trace(const stdfs::path& p) {
    std::map<std::string, long long> marks;
    std::ifstream in(p);
    std::string name;
    long long ns;
    while (in >> name >> ns) marks.emplace(name, ns);
    return marks;
}

void hook_cost(const std::string& headless, const stdfs::path& tmp, int runs) {
    fixtures::HomeFixture fx(tmp / "hook", {.sleeper = true});
    std::vector<double> to_hook, to_spawn, clearing, spawning;
    for (int i = 0; i < runs; ++i) {
        const auto home = tmp / fmt::format("home-{}", i);
        stdfs::create_directories(home);
        const auto trace = tmp / fmt::format("trace-{}", i);
        SpawnOptions o;
        o.program = headless;
        o.env["HOME"] = home.string();
        o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
        o.env["LUMEVRA_TRACE_FILE"] = trace.string();
        o.stdin_mode = Stdio::Pipe;
        o.stdout_mode = Stdio::Null;
        o.stderr_mode = Stdio::Null;
        long long t0 = mono_ns();
        auto child = spawn(o);
        if (!child) return;
        for (int k = 0; k < 500 && !read_trace(trace).count("backend-spawned"); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(child->take_stdin());
        (void)child->wait();
        auto m = read_trace(trace);
        to_spawn.push_back((m["backend-spawn"] - t0) / 1e6);
        to_hook.push_back((m["start-servers"] - t0) / 1e6);
        clearing.push_back((m["port-cleared"] - m["start-servers"]) / 1e6);
        spawning.push_back((m["backend-spawned"] - m["backend-spawn"]) / 1e6);
    }
    fmt::print("hook: process start to backend spawn, median {:.1f} ms (target < 150)\n", median(to_spawn));
    fmt::print("  process start to start_servers {:.1f} ms; port clearing (one lsof) {:.1f} ms; spawn {:.2f} ms\n",
               median(to_hook), median(clearing), median(spawning));
}

// The memory of the backend's watchdog, once the host's start-up is over;
// apart from the hook's runs, which end the host as soon as it has spawned.
// False when no watchdog was found to measure.
bool watchdog_memory(const std::string& headless, const stdfs::path& tmp, int runs) {
    fixtures::HomeFixture fx(tmp / "watched", {.sleeper = true});
    std::vector<double> pss;
    for (int i = 0; i < runs; ++i) {
        const auto home = tmp / fmt::format("watched-home-{}", i);
        stdfs::create_directories(home);
        SpawnOptions o;
        o.program = headless;
        o.env["HOME"] = home.string();
        o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
        o.stdin_mode = Stdio::Pipe;
        o.stdout_mode = Stdio::Null;
        o.stderr_mode = Stdio::Null;
        auto child = spawn(o);
        if (!child) return false;
        std::vector<double> found;
        for (int k = 0; k < 500 && found.empty(); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = watchdog_pss_kib(child->pid());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the host's start-up goes on meanwhile
        for (double kib : watchdog_pss_kib(child->pid())) pss.push_back(kib);
        ::close(child->take_stdin());
        (void)child->wait();
    }
    fmt::print("the backend's watchdog, PSS: median {:.0f} KiB, largest {:.0f} KiB, {} measured (target < 2048)\n",
               median(pss), pss.empty() ? 0.0 : *std::max_element(pss.begin(), pss.end()), pss.size());
    return !pss.empty();
}

// A snapshot against copying the same files by hand: `cp` alone, and `cp`
// followed by `sync` of the copies and their folder, the durable copy that a
// snapshot is (one flush per file and one of the folder, as the snapshot
// does). With `wal_mb`, the database has a -wal of that size and a 32 KiB
// -shm beside it, as a backend killed mid-run leaves it.
//
// Each timed copy starts with nothing left to write back from the one before
// (the file system is synced, untimed, before it), and the order of the three
// is reversed every other round; otherwise whichever comes after the plain
// `cp` waits behind its write-back. `cp` writes new files each time, as a
// snapshot does.
void snapshot_cost(const stdfs::path& tmp, int db_mb, int wal_mb, int rounds) {
    const auto data = tmp / fmt::format("snap-{}-{}", db_mb, wal_mb);
    stdfs::create_directories(data);
    std::vector<std::string> sources;
    auto fill = [&](const char* name, long long bytes) {
        std::ofstream out(data / name, std::ios::binary);
        std::string block(std::min<long long>(bytes, 1 << 20), 'x');
        for (long long left = bytes; left > 0; left -= static_cast<long long>(block.size())) out << block;
        sources.push_back((data / name).string());
    };
    fill("zelvor_vidad.db", static_cast<long long>(db_mb) << 20);
    if (wal_mb) {
        fill("zelvor_vidad.db-wal", static_cast<long long>(wal_mb) << 20);
        fill("zelvor_vidad.db-shm", 32 << 10);
    }
    const int fs_fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto settle = [&] {
        if (fs_fd < 0 || ::syncfs(fs_fd) != 0) ::sync();
    };
    enum Kind { Ours, Cp, CpSync };
    std::vector<double> times[3];
    int stamp = 1000;
    auto timed = [&](Kind kind) {
        if (kind == Ours) {
            settle();
            auto t = Clock::now();
            backend::snapshot_db(data, [s = stamp++] { return s; });
            times[Ours].push_back(ms_since(t));
            return;
        }
        const auto into = tmp / fmt::format("cp-{}-{}-{}", db_mb, wal_mb, kind == CpSync ? "sync" : "plain");
        stdfs::remove_all(into);
        stdfs::create_directories(into);
        settle();
        SpawnOptions o;
        o.program = "cp";
        o.args = sources;
        o.args.push_back(into.string());
        auto t = Clock::now();
        (void)run_to_completion(o);
        if (kind == CpSync) {
            std::vector<std::string> copies;
            for (const auto& src : sources) copies.push_back((into / stdfs::path(src).filename()).string());
            copies.push_back(into.string());
            (void)run_to_completion({.program = "sync", .args = copies});
        }
        times[kind].push_back(ms_since(t));
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            for (Kind k : {Ours, Cp, CpSync}) timed(k);
        } else {
            for (Kind k : {CpSync, Cp, Ours}) timed(k);
        }
    }
    if (fs_fd >= 0) ::close(fs_fd);
    auto spread = [](const std::vector<double>& v) {
        return fmt::format("{:.1f} ms ({:.1f}-{:.1f})", median(v), fastest(v), *std::max_element(v.begin(), v.end()));
    };
    const std::string what = wal_mb ? fmt::format("a set of {} MB .db, {} MB -wal and 32 KiB -shm", db_mb, wal_mb)
                                    : fmt::format("{} MB", db_mb);
    fmt::print("snapshot of {}, median of {} (fastest-slowest), each started with the file system synced: "
               "{}; cp of the same files {}; ratio {:.2f}; cp then sync of the copies and their folder {}; "
               "ratio {:.2f}\n",
               what, rounds, spread(times[Ours]), spread(times[Cp]), median(times[Ours]) / median(times[Cp]),
               spread(times[CpSync]), median(times[Ours]) / median(times[CpSync]));
}

void ready_round_trip(const stdfs::path& tmp, int calls) {
    fixtures::free_server_ports();
    const auto dir = tmp / "ready";
    auto server = std::make_unique<fixtures::StandInBackend>(
        dir, fixtures::fjson::parse(R"({"routes":{"/api/v1/ai-configs":{"body":"{\"data\":[{}]}"}}})"));
    auto servers = std::make_unique<backend::Servers>();
    backend::ServerState state(std::move(servers), dir, std::nullopt);
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        auto t = Clock::now();
        auto r = backend::check_ready(state);
        times.push_back(ms_since(t));
        if (!r.backend || !r.has_configs) fmt::print("unexpected answer\n");
    }
    server.reset();
    fmt::print("check_ready round trip (two probes), {} calls: median {:.2f} ms (target < 5)\n", calls, median(times));
}

struct Flood {
    double wall_ms = 0, cpu_ms = 0;
    long switches = 0;
    bool whole = false;
};

// A child printing `lines` numbered lines as fast as it can, either in one
// write or with one write per line (as a backend that logs each line on its
// own does), captured by the real pumps; measured until the last line is in
// the ring.
Flood flood_once(int lines, bool write_per_line) {
    auto ring = std::make_shared<backend::LogRing>();
    SpawnOptions o;
    o.program = fixtures::node_path().string();
    o.args = {"-e", write_per_line
                        ? fmt::format("const fs=require('fs');for(let i=1;i<={};i++)fs.writeSync(1,'line '+i+'\\n')",
                                      lines)
                        : fmt::format("let s='';for(let i=1;i<={};i++)s+='line '+i+'\\n';process.stdout.write(s)",
                                      lines)};
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    const double cpu0 = cpu_ms();
    const long sw0 = switches();
    auto t = Clock::now();
    auto child = spawn(o);
    if (!child) return {};
    backend::spawn_log_pumps(*child, ring, "backend");
    (void)child->wait();
    const std::string last = fmt::format("[backend] line {}", lines);
    while (ring->last(1) != std::vector<std::string>{last}) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Flood f;
    f.wall_ms = ms_since(t);
    f.cpu_ms = cpu_ms() - cpu0;
    f.switches = switches() - sw0;
    auto kept = ring->last(backend::LOG_RING_CAPACITY);
    f.whole = kept.size() == std::min<size_t>(backend::LOG_RING_CAPACITY, static_cast<size_t>(lines));
    for (size_t i = 0; f.whole && i < kept.size(); ++i)
        f.whole = kept[i] == fmt::format("[backend] line {}", lines - static_cast<int>(kept.size()) + 1 + static_cast<int>(i));
    return f;
}

void log_flood(int lines, int runs) {
    for (bool per_line : {false, true}) {
        std::vector<double> wall, cpu, sw;
        bool whole = true;
        for (int i = 0; i < runs; ++i) {
            Flood f = flood_once(lines, per_line);
            wall.push_back(f.wall_ms);
            cpu.push_back(f.cpu_ms);
            sw.push_back(static_cast<double>(f.switches));
            whole = whole && f.whole;
        }
        const double fast = *std::min_element(cpu.begin(), cpu.end());
        fmt::print("log flood of {} lines {}, {} runs, fastest / median: {:.0f} / {:.0f} ms wall, pumps' CPU {:.1f} / "
                   "{:.1f} ms ({:.2f} us per line at the median), {:.0f} / {:.0f} context switches; last 2000 kept "
                   "in order: {}\n",
                   lines, per_line ? "written one line per write" : "written at once", runs,
                   *std::min_element(wall.begin(), wall.end()), median(wall), fast, median(cpu),
                   median(cpu) * 1000 / lines, *std::min_element(sw.begin(), sw.end()), median(sw),
                   whole ? "yes" : "NO");
    }
}

}  // namespace

// bench_supervisor LUMEVRA_HEADLESS [RUNS] [small]: "small" shrinks the
// snapshot, the readiness calls and the log flood so that one run ends soon.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_supervisor LUMEVRA_HEADLESS [RUNS] [small]\n");
        return 2;
    }
    int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 20;
    const bool small_sizes = argc > 3 && std::string(argv[3]) == "small";
    char tmpl[] = "/tmp/lumevra-bench-XXXXXX";
    stdfs::path tmp = ::mkdtemp(tmpl);
    fixtures::free_server_ports();
    hook_cost(argv[1], tmp, runs);
    const bool watched = watchdog_memory(argv[1], tmp, small_sizes ? 1 : 5);
    snapshot_cost(tmp, small_sizes ? 10 : 100, 0, small_sizes ? 3 : 9);
    snapshot_cost(tmp, small_sizes ? 10 : 100, small_sizes ? 2 : 20, small_sizes ? 3 : 9);
    ready_round_trip(tmp, small_sizes ? 20 : 200);
    log_flood(small_sizes ? 20000 : 200000, small_sizes ? 1 : 5);
    fixtures::free_server_ports();
    stdfs::remove_all(tmp);
    return watched ? 0 : 1;
}
