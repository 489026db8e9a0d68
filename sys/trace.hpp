// Start-up marks for benchmarks and diagnostics. When LUMEVRA_TRACE_FILE names
// a file, each mark appends "NAME MONOTONIC_NS" to it; otherwise marks cost a
// single check.
#pragma once

#include <string_view>

namespace lumevra {

void trace_mark(std::string_view name);

}  // namespace lumevra
