// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace lumevra {

// Removes Unicode white space (UTF-8) at both ends.
std::string_view trim_ws(std::string_view s);

// Each byte as two lower-case hex digits.
std::string hex_lower(std::string_view bytes);

}  // namespace lumevra
