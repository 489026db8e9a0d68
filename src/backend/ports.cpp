/*
 * Frees a TCP port by asking lsof which processes listen on it, parsing the pids it prints, and
 * running the kill program with -TERM for each. It then re-lists up to PORT_RELEASE_POLLS times,
 * PORT_POLL_INTERVAL_MS apart, and finally sends -KILL to whoever still listens. Once the first
 * listing has succeeded, the outcome is always success.
 */
#include "backend/ports.hpp"

#include <charconv>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/server_state.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"

namespace lumevra::backend {

namespace {

Result<std::string> list_listeners(std::uint16_t port, const PortTools& tools) {
    SpawnOptions o;
    o.program = tools.lsof;
    // -t makes lsof print only pids, one per line, and -nP skips host and port name lookups.
    o.args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
    o.stdin_mode = Stdio::Null;
    auto out = run_to_completion(std::move(o), tools.lsof_limit);
    if (!out) return std::move(out).error();
    return std::move(out->out);
}

// Never this process, its group, pid 0 or init, whatever the listing says:
// kill(0) or kill(1) would hit far more than a stale server.
bool may_signal(std::uint32_t pid) {
    if (pid <= 1) return false;
    auto p = static_cast<pid_t>(pid);
    // A listed pid above the pid_t range turns negative in the cast. For example, 4294967295
    // becomes -1, and kill(-1) would signal every process the user may reach.
    if (p < 0) return false;
    return p != ::getpid() && p != ::getpgrp();
}

// Whether the signal arrived shows in the next listing, not here: a kill that
// cannot run or cannot deliver is passed over.
void send_signal(std::uint32_t pid, const char* signal, const PortTools& tools) {
    if (!may_signal(pid)) return;
    SpawnOptions o;
    o.program = tools.kill;
    o.args = {signal, std::to_string(pid)};
    o.stdin_mode = Stdio::Inherit;
    auto child = spawn(o);
    if (child) drop_fallback(child->wait(), kBackendTarget, "[backend] {} {} {}", tools.kill, signal, pid);
    else drop_fallback(child, kBackendTarget, "[backend] {} {} {}", tools.kill, signal, pid);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::vector<std::uint32_t> parse_pid_list(std::string_view output) {
    std::vector<std::uint32_t> pids;
    size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < output.size()) {
        while (i < output.size() && is_space(output[i])) ++i;
        size_t start = i;
        while (i < output.size() && !is_space(output[i])) ++i;
        // Nothing but trailing whitespace was left, so the scan is done.
        if (start == i) break;
        std::string_view piece = output.substr(start, i - start);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        // A lone "+" is skipped rather than read as 0.
        if (piece.empty()) continue;
        std::uint32_t value = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // Overflow ("4294967296") and trailing junk ("12a", where ptr stops at 'a') both drop the
        // piece.
        if (ec == std::errc() && ptr == piece.data() + piece.size()) pids.push_back(value);
    }
    return pids;
}

Status clear_port(std::uint16_t port, const PortTools& tools) {
    auto first = list_listeners(port, tools);
    if (!first) return Error(fmt::format("lsof unavailable: {}", first.error().message()));
    auto pids = parse_pid_list(*first);
    if (pids.empty()) {
        log_info(kBackendTarget, "[backend] port {} free", port);
        return {};
    }
    log_warn(kBackendTarget, "[backend] port {} occupied by pid(s) [{}] — clearing", port, fmt::join(pids, ", "));
    for (auto pid : pids) send_signal(pid, "-TERM", tools);

    for (int poll = 0; poll < PORT_RELEASE_POLLS; ++poll) {
        sleep_ms(PORT_POLL_INTERVAL_MS);
        auto again = list_listeners(port, tools);
        // A listing that fails, or prints nothing, counts as released. For example, a release seen
        // on the third poll logs 600ms.
        if (!again || again->empty()) {
            log_info(kBackendTarget, "[backend] port {} released after {}ms", port, (poll + 1) * PORT_POLL_INTERVAL_MS);
            return {};
        }
    }
    log_warn(kBackendTarget, "[backend] port {} still held after SIGTERM — escalating to SIGKILL", port);
    // The port is listed again so that only its current holders get SIGKILL; if this listing
    // fails, nothing is killed and the call still succeeds.
    auto last = list_listeners(port, tools);
    if (!last) return {};
    for (auto pid : parse_pid_list(*last)) send_signal(pid, "-KILL", tools);
    sleep_ms(SIGKILL_SETTLE_MS);
    return {};
}

}  // namespace lumevra::backend
