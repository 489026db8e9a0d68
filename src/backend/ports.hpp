// Freeing a TCP port that another process listens on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace lumevra::backend {

inline constexpr std::uint16_t BACKEND_PORT = 5679;
inline constexpr std::uint16_t CLOUD_PORT = 4000;
inline constexpr int PORT_RELEASE_POLLS = 15;
inline constexpr int PORT_POLL_INTERVAL_MS = 200;
inline constexpr int SIGKILL_SETTLE_MS = 300;
// lsof can hang on a dead network mount; a listing that takes longer counts
// as one that could not run.
inline constexpr std::chrono::milliseconds LSOF_TIME_LIMIT{3000};

// The system programs clear_port runs; fixed per platform.
struct PortTools {
    std::string lsof = "/usr/bin/lsof";
    std::string kill = "/bin/kill";
    std::chrono::milliseconds lsof_limit = LSOF_TIME_LIMIT;
};

// The pids of a listing: whitespace-separated unsigned 32-bit decimals (an
// optional leading "+"), invalid pieces skipped, order and repeats kept.
std::vector<std::uint32_t> parse_pid_list(std::string_view output);

// SIGTERM to every listener, up to 15 polls 200 ms apart, then SIGKILL.
// Fails only with "lsof unavailable: {}" when the first listing cannot run
// or does not finish within the tools' limit.
Status clear_port(std::uint16_t port, const PortTools& tools = PortTools{});

}  // namespace lumevra::backend
