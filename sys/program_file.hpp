// Whether a file is a program this machine can run: a whole ELF file of the
// build's own class, byte order and machine (every loadable segment can be
// mapped from the file), an executable (never a shared library) whose entry
// point lies in its own loadable code, and whose loader (the interpreter it
// names) is itself a loader: a whole ELF file of this machine that names no
// loader of its own and starts in its own code.
#pragma once

#include <filesystem>

#include "sys/error.hpp"

namespace lumevra {

// A program of this machine whose loader exists and can be executed here:
// what an installed program must be for the next start to work. Reads the
// file open at `fd` with positioned reads (its offset is left alone); fails
// with the first reason it finds.
Status check_program(int fd);

// What exec would need of `path`, checked beforehand: the file can be read
// and executed by this process, it is a program of this machine (or a
// script whose interpreter can be executed), and the loader it names exists
// and can be executed. Fails with the first reason it finds.
Status check_runnable(const std::filesystem::path& path);

}  // namespace lumevra
