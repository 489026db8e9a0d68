// Reader threads that turn a child's output into captured lines.
#pragma once

#include <memory>
#include <string>

#include "backend/server_state.hpp"

namespace lumevra::backend {

inline constexpr size_t PUMP_BUFFER_BYTES = 8192;

// Starts one detached reader per piped stream of the child: "[tag]" for its
// standard output, "[tag!]" for its standard error.
void spawn_log_pumps(Child& child, std::shared_ptr<LogRing> logs, const std::string& tag);

// One reader's body: reads `fd` to its end, then closes it.
void log_pump(int fd, std::string prefix, std::shared_ptr<LogRing> logs);

}  // namespace lumevra::backend
