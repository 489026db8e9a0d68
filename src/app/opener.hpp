// The desktop's opener: the one place that starts it, for the menu, the
// commands and the window's own services alike.
#pragma once

#include <string>

#include "sys/error.hpp"

namespace lumevra {

// Starts `xdg-open` (the desktop's stand-in for the system opener, found
// through the inherited PATH) with `argument` as its one argument, never
// through a shell, and answers at once; the opener is not waited for, but it
// is reaped when it ends, so no zombie stays behind. Its standard input is the
// null device: the launcher's own input is never the opener's to read (in the
// headless host it carries the calls). Its output and error are the
// launcher's. A failure to start it is the system's text, as "No such file or
// directory (os error 2)".
Status open_with_desktop(const std::string& argument);

}  // namespace lumevra
