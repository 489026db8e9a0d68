// Reader threads that turn a child's output into captured lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/server_state.hpp"

namespace lumevra::backend {

inline constexpr size_t PUMP_BUFFER_BYTES = 8192;
// The longest text of one captured line. A child that never ends its line
// would otherwise grow the reader's buffer without limit; what goes beyond
// is cut off and becomes the next line.
inline constexpr size_t PUMP_MAX_LINE_BYTES = size_t{64} << 10;

// Starts one detached reader per piped stream of the child: "[tag]" for its
// standard output, "[tag!]" for its standard error. Each counts in `readers`,
// when given, until it has read its stream to the end.
void spawn_log_pumps(Child& child, std::shared_ptr<LogRing> logs, const std::string& tag,
                     std::shared_ptr<Readers> readers = nullptr);

// One reader's body: reads `fd` to its end, then closes it.
void log_pump(int fd, std::string prefix, std::shared_ptr<LogRing> logs);

// Where to cut text longer than `limit` bytes: at `limit`, or up to three
// bytes before it so that a UTF-8 character is not split.
size_t line_cut(std::string_view text, size_t limit);

}  // namespace lumevra::backend
