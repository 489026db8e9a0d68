// The address that a page asks the system's opener to open, and the gates it
// passes before anything is started.
#pragma once

#include <string>
#include <string_view>

#include "context/settings.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

// The string argument under `key`; "missing or invalid argument `{}`" when
// the arguments have none.
Result<std::string> required_string(const json& args, std::string_view key);

// The address under `key` ("url", "path") of an open call's arguments. A call
// that names a program to open it with (`with` given and not null) is refused
// with "Not allowed to open url {} with {}": only the system's own opener
// runs, with the address as its one argument.
Result<std::string> open_target(const json& args, std::string_view key);

// The address an `opener:open_url` call may have opened, its grants decided;
// else why not.
Result<std::string> allowed_open_url(const AppContext& context, const json& args);
// The path a `shell:open` call may have opened, against the shell's open
// pattern; else why not.
Result<std::string> allowed_shell_open(const AppContext& context, const json& args);

}  // namespace lumevra
