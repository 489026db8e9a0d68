// Small text helpers.
#pragma once

#include <string_view>

namespace lumevra {

// Removes Unicode white space (UTF-8) at both ends.
std::string_view trim_ws(std::string_view s);

}  // namespace lumevra
