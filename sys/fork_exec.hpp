// Starting a child by fork and exec, for what posix_spawn cannot ask for:
// a signal from the kernel when the spawning thread ends. Used by spawn()
// (sys/process.hpp) for children with a parent_death_signal.
#pragma once

#include <sys/types.h>

#include "sys/error.hpp"
#include "sys/process.hpp"

namespace lumevra {

// Runs `path` with `argv` and `envp` as a child that asks for
// `o.parent_death_signal` itself before the program runs, with what spawn()
// gives every child: its own group when asked, default signal handling, an
// empty mask, its three streams (`in_r`, `out_w`, `err_w` for the pipes),
// nothing else open, its folder. Answers its pid, or why it could not run
// the program (the child then reaped).
Result<pid_t> fork_exec_with_death_signal(const char* path, char* const* argv, char* const* envp,
                                          const SpawnOptions& o, int in_r, int out_w, int err_w);

}  // namespace lumevra
