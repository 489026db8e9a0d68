// Operating-system failures as this system reports them: "{description} (os error {n})".
#pragma once

#include <string>

#include "sys/error.hpp"

namespace lumevra {

std::string os_error_text(int errnum);
inline Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace lumevra
