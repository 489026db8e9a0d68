// Reading the captured output: the recent window and the start-up error digest.
#pragma once

#include <string>
#include <vector>

#include "backend/server_state.hpp"

namespace lumevra::backend {

inline constexpr size_t RECENT_LOG_LINES = 200;
inline constexpr size_t ERROR_TAIL_LINES = 30;

// The last 200 lines, oldest first. Takes only the ring's own lock, so a
// caller need not (and the log commands do not) hold the `servers` lock.
std::vector<std::string> recent_logs(const LogRing& logs);

// The error lines of the window first, then its last 30 lines not already listed.
std::vector<std::string> error_tail(const std::vector<std::string>& recent);

}  // namespace lumevra::backend
