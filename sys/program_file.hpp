// Whether a file is a program this machine can run: an ELF file of the
// build's own class, byte order and machine, executable or position
// independent, whose interpreter (the dynamic loader it names) can be run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sys/error.hpp"

namespace lumevra {

struct ProgramFile {
    // The loader the program names (PT_INTERP), when it names one.
    std::optional<std::string> interpreter;
};

// Reads the ELF header and the program headers of the file open at `fd`
// (positioned reads: the descriptor's offset is left alone). Fails with the
// reason when it is not a program of this machine.
Result<ProgramFile> inspect_program(int fd);

// A program of this machine whose loader exists and can be executed here:
// what an installed program must be for the next start to work.
Status check_program(int fd);

// What exec would need of `path`, checked beforehand: the file can be read
// and executed by this process, it is a program of this machine (or a
// script whose interpreter can be executed), and the loader it names exists
// and can be executed. Fails with the first reason it finds.
Status check_runnable(const std::filesystem::path& path);

}  // namespace lumevra
