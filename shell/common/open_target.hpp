// The address that a page asks the system's opener to open.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

// The address under `key` ("url", "path") of an open call's arguments. A call
// that names a program to open it with (`with` given and not null) is refused
// with "Not allowed to open url {} with {}": only the system's own opener
// runs, with the address as its one argument.
Result<std::string> open_target(const json& args, std::string_view key);

}  // namespace lumevra
