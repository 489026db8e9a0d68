// What counts as a program of this machine, and what exec would need: real
// programs built with the tests and of the system, and the same bytes changed
// where a package for another machine, a cut or damaged one, or no program at
// all, would differ.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../fixtures/update_packages.hpp"
#include "context/updater.hpp"
#include "sys/program_file.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;
using testing_support::spit;
using testing_support::TempDir;

// The failure text of check_program on `bytes` written to a file, or "ok".
std::string verdict(const TempDir& dir, const std::string& bytes) {
    auto path = dir.path() / "candidate";
    spit(path, bytes);
    // Every call writes to the same name inside `dir`, so all cases of a table share one file path
    // rather than having a file each.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // This is EXPECT rather than ASSERT, so an open failure is recorded but the function goes on
    // and passes -1 to `check_program`.
    EXPECT_GE(fd, 0);
    // `check_program` takes a descriptor, not a path. A Status that tests true means the file
    // passed; otherwise its error's `describe()` text is what each case compares against.
    Status st = check_program(fd);
    ::close(fd);
    return st ? "ok" : st.error().describe();
}

// Takes the bytes by value, so the caller's copy stays unchanged; `with_byte(program, 4, 1)`
// returns a copy whose ELF class byte is 1. `at` must be below `bytes.size()`, as `operator[]`
// does no check.
std::string with_byte(std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

TEST(ProgramFile, OnlyProgramsOfThisMachineWhoseLoaderIsOne) {
    TempDir dir;
    // The program built with the tests. Most failing cases are its own bytes with one field
    // changed, so only that field can explain the verdict.
    const std::string program = fx::read_whole(TEST_PROGRAM);
    // This build's machine and class, as its own programs carry them.
    const std::string machine = std::to_string(static_cast<uint8_t>(program[18]) | static_cast<uint8_t>(program[19]) << 8);
    // Byte 4 is the ELF class, 1 for 32-bit and 2 for 64-bit. This picks whichever one this build
    // is not, so the "other class" case always differs from the real one.
    const char other_class = program[4] == 2 ? 1 : 2;
    // `{:#x}` prints with a 0x prefix in lower case, the same form the checker uses for addresses
    // in its messages.
    const std::string data_start = fmt::format("{:#x}", fx::first_data_address(program));
    // Where the link editor put the program's code and its writable data.
    const auto code = fx::load_segment(program, PF_X);
    // Their offsets, sizes and addresses feed the expected texts of the cut, misaligned and
    // oversized cases. Those texts therefore follow the real layout of the program rather than
    // fixed numbers.
    const auto data = fx::load_segment(program, PF_W);
    // The interpreter path the program names. It is needed for the case whose loader is
    // TEST_PROGRAM itself, which is refused because it names this interpreter of its own.
    const std::string loader = fx::interpreter_of(program);
    // Worked cases. Cut at 4096 bytes, the code segment's offset plus size passes the end, so its
    // size and offset are named with "4096 bytes". Cut one byte short of the data segment's end,
    // the file is `data.p_offset + data.p_filesz - 1` bytes. Moving the data offset by 8 breaks
    // offset ≡ address modulo the page size. An offset of 2^64 − 9 must be reported as outside,
    // not wrap around.
    const struct {
        // Label shown by SCOPED_TRACE, since every case runs inside the one test.
        const char* name;
        std::string bytes;
        // Either "ok" or the exact failure text; any change to a message's wording must be made
        // here too.
        std::string expect;
    } cases[] = {
        {"a position-independent program", program, "ok"},
        {"with bytes of its own after it", fx::program_package(program.size() + 4096, 1), "ok"},
        {"a program at a fixed address", fx::read_whole(TEST_PROGRAM_NO_PIE), "ok"},
        {"a static program", fx::read_whole(TEST_PROGRAM_STATIC), "ok"},
        {"a static position-independent program", fx::read_whole(TEST_PROGRAM_STATIC_PIE), "ok"},
        {"a program of the system", fx::read_whole("/usr/bin/true"), "ok"},
        {"the test itself", fx::read_whole("/proc/self/exe"), "ok"},
        {"cut after its first 4 KiB", program.substr(0, 4096),
         fmt::format("its loadable segment of {} bytes at file offset {:#x} lies outside the file (4096 bytes)",
                     code.p_filesz, code.p_offset)},
        {"cut inside its last segment", program.substr(0, data.p_offset + data.p_filesz - 1),
         fmt::format("its loadable segment of {} bytes at file offset {:#x} lies outside the file ({} bytes)",
                     data.p_filesz, data.p_offset, data.p_offset + data.p_filesz - 1)},
        {"a segment misaligned within its page",
         fx::with_load_segment(program, PF_W, [](auto& ph) { ph.p_offset += 8; }),
         fmt::format("its loadable segment at {:#x} is misaligned: its file offset {:#x} differs from its address "
                     "within the {}-byte page",
                     data.p_vaddr, data.p_offset + 8, ::sysconf(_SC_PAGESIZE))},
        {"a segment with more bytes in the file than in memory",
         fx::with_load_segment(program, PF_W, [](auto& ph) { ph.p_filesz = ph.p_memsz + 16; }),
         fmt::format("its loadable segment at {:#x} holds more bytes in the file ({}) than in memory ({})",
                     data.p_vaddr, data.p_memsz + 16, data.p_memsz)},
        {"a segment past the end of the file's offsets",
         fx::with_load_segment(program, PF_W, [](auto& ph) { ph.p_offset = ~uint64_t{0} - 8; }),
         fmt::format("its loadable segment of {} bytes at file offset {:#x} lies outside the file ({} bytes)",
                     data.p_filesz, ~uint64_t{0} - 8, program.size())},
        {"a shared library", fx::read_whole(TEST_SHARED_LIBRARY), "it is a shared library, not a program"},
        {"whose entry point is in its data", fx::with_entry(program, fx::first_data_address(program)),
         "its entry point " + data_start + " lies outside every loadable, executable segment"},
        {"whose entry point is past every segment", fx::with_entry(program, 0x7ff000000000),
         "its entry point 0x7ff000000000 lies outside every loadable, executable segment"},
        {"whose loader is a script", fx::read_whole(TEST_PROGRAM_SCRIPT_LOADER),
         std::string("its interpreter ") + TEST_SCRIPT_LOADER + " cannot be run: it is not an ELF file"},
        {"whose loader is another machine's program", fx::read_whole(TEST_PROGRAM_FOREIGN_LOADER),
         std::string("its interpreter ") + TEST_FOREIGN_LOADER + " cannot be run: it is a program for machine 183, not " +
             machine},
        {"whose loader is a shared library", fx::read_whole(TEST_PROGRAM_LIBRARY_LOADER),
         std::string("its interpreter ") + TEST_SHARED_LIBRARY +
             " cannot be run: its entry point 0x0 lies outside every loadable, executable segment"},
        {"whose loader is a program", fx::read_whole(TEST_PROGRAM_PROGRAM_LOADER),
         std::string("its interpreter ") + TEST_PROGRAM + " cannot be run: it names an interpreter of its own (" +
             loader + ")"},
        {"whose loader does not exist", fx::read_whole(TEST_PROGRAM_NO_LOADER),
         "its interpreter /nonexistent cannot be run: No such file or directory (os error 2)"},
        {"for another machine", fx::for_machine(program, 183), "it is a program for machine 183, not " + machine},
        {"of the other class", with_byte(program, 4, other_class),
         "it is an ELF file of class " + std::to_string(other_class) + ", not " + std::to_string(program[4])},
        {"of the other byte order", with_byte(program, 5, program[5] == 1 ? 2 : 1), "it is an ELF file of the other byte order"},
        {"an object file, not a program", with_byte(program, 16, 1),
         "it is an ELF file of type 1, neither an executable nor a position-independent one"},
        {"program headers past its end", program.substr(0, 80), "its program headers are missing or lie outside the file"},
        {"a shell script", "#!/bin/sh\necho lumevra 0.9.39\n", "it is not an ELF file"},
        {"random bytes", fx::random_tail(4096, 9), "it is not an ELF file"},
        {"empty", "", "it is not an ELF file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the loop go on after a failing case, so one run reports every case that
        // differs.
        EXPECT_EQ(verdict(dir, c.bytes), c.expect);
    }
}

// `check_runnable` takes a path. ELF failures come back as `check_program`'s text behind "it is
// not a program for this machine: ". Missing files, permissions, directories and script
// interpreters are reported without that prefix.
TEST(ProgramFile, RunnableAsExecWouldNeedIt) {
    TempDir dir;
    // Writes the bytes and sets the mode. Only the execute bits separate the "program" case (0755)
    // from the "not-executable" case (0644), which have the same bytes.
    auto make = [&](const std::string& name, const std::string& bytes, mode_t mode) {
        auto path = dir.path() / name;
        spit(path, bytes);
        ::chmod(path.c_str(), mode);
        return path;
    };
    // Read once and reused, both as a file to run and for the segment numbers the "cut" case's
    // text is built from.
    const std::string program = fx::read_whole(TEST_PROGRAM);
    const struct {
        std::filesystem::path path;
        std::string expect;
    } cases[] = {
        {make("program", program, 0755), "ok"},
        {make("script", "#!/bin/sh -e\nexit 0\n", 0755), "ok"},
        {make("script-without-shell", "#!/nonexistent/sh\nexit 0\n", 0755),
         "its script interpreter /nonexistent/sh cannot be run: No such file or directory (os error 2)"},
        {make("not-executable", program, 0644), "Permission denied (os error 13)"},
        {make("no-loader", fx::read_whole(TEST_PROGRAM_NO_LOADER), 0755),
         "it is not a program for this machine: its interpreter /nonexistent cannot be run: No such file or "
         "directory (os error 2)"},
        {make("library", fx::read_whole(TEST_SHARED_LIBRARY), 0755),
         "it is not a program for this machine: it is a shared library, not a program"},
        {make("program-loader", fx::read_whole(TEST_PROGRAM_PROGRAM_LOADER), 0755),
         std::string("it is not a program for this machine: its interpreter ") + TEST_PROGRAM +
             " cannot be run: it names an interpreter of its own (" + fx::interpreter_of(program) + ")"},
        {make("cut", program.substr(0, 4096), 0755),
         fmt::format("it is not a program for this machine: its loadable segment of {} bytes at file offset {:#x} "
                     "lies outside the file (4096 bytes)",
                     fx::load_segment(program, PF_X).p_filesz, fx::load_segment(program, PF_X).p_offset)},
        {make("archive", fx::random_tail(1024, 4), 0755),
         "it is not a program for this machine: it is not an ELF file"},
        {dir.path() / "missing", "No such file or directory (os error 2)"},
        {dir.path(), "it is not a file"},
    };
    // The path names each case, because two cases hold the same bytes and differ only in mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        Status st = check_runnable(c.path);
        EXPECT_EQ(st ? "ok" : st.error().describe(), c.expect);
    }
}

// The version must stand as a whole word between blanks or tabs. So "0.9.391", "v0.9.39" and
// "lumevra-0.9.39" do not name it, while a trailing tab still leaves "0.9.39" as a word.
TEST(UpdateComment, NamesTheVersionAsOneOfItsWords) {
    const struct {
        const char* comment;
        bool names;
    } cases[] = {
        {"lumevra 0.9.39", true},
        {"lumevra 0.9.39 linux-x86_64", true},
        {"0.9.39", true},
        {"lumevra\t0.9.39\t", true},
        {"lumevra 0.9.30", false},
        {"lumevra 0.9.391", false},
        {"lumevra v0.9.39", false},
        {"lumevra-0.9.39", false},
        {"timestamp:1797000000\tfile:lumevra-0.9.39.AppImage\thashed", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(comment_names_version(c.comment, "0.9.39"), c.names) << c.comment;
    // An empty version names nothing, even in a comment with two blanks in a row where an empty
    // word could otherwise be found.
    EXPECT_FALSE(comment_names_version("lumevra  0.9.39", ""));
}

}  // namespace
}  // namespace lumevra
