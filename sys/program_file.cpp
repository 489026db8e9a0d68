#include "sys/program_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"

// The linker places this program's own ELF header here: the class, byte order
// and machine a package must match come from the build itself.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace lumevra {

namespace {

// The kernel refuses program header tables larger than this.
constexpr size_t kMaxProgramHeaderBytes = 65536;

// The file can be opened for reading and this process may execute it.
Result<int> open_executable(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error("it is not a file");
    }
    // Also false on a file system mounted without execution.
    if (::access(path.c_str(), X_OK) != 0) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    return fd;
}

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// The program a "#!" line names, or nullopt when the file has none.
std::optional<std::string> script_interpreter(int fd) {
    char head[256];
    ssize_t n;
    while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
    std::string_view line(head + 2, static_cast<size_t>(n) - 2);
    line = line.substr(0, line.find('\n'));
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::string();
    line.remove_prefix(start);
    return std::string(line.substr(0, line.find_first_of(" \t")));
}

// The ELF header of the file at `fd`, when the kernel of this machine would
// load it: this build's class, byte order and machine, and a type that can
// be mapped to run (a program, or a loader such as the dynamic linker).
Result<ElfW(Ehdr)> read_elf_header(int fd) {
    const ElfW(Ehdr)& self = __ehdr_start;
    ElfW(Ehdr) h {};
    if (!read_at(fd, &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
        return Error("it is not an ELF file");
    if (h.e_ident[EI_CLASS] != self.e_ident[EI_CLASS])
        return Error(fmt::format("it is an ELF file of class {}, not {}", h.e_ident[EI_CLASS], self.e_ident[EI_CLASS]));
    if (h.e_ident[EI_DATA] != self.e_ident[EI_DATA])
        return Error("it is an ELF file of the other byte order");
    if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT)
        return Error("it is an ELF file of an unknown version");
    if (h.e_machine != self.e_machine)
        return Error(fmt::format("it is a program for machine {}, not {}", h.e_machine, self.e_machine));
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
        return Error(fmt::format("it is an ELF file of type {}, neither an executable nor a position-independent one",
                                 h.e_type));
    return h;
}

// Whether the dynamic section marks the file as a position-independent
// program (DF_1_PIE), as the link editor does for -pie and -static-pie.
Result<bool> marked_as_program(int fd, const ElfW(Phdr)& dynamic, uint64_t size) {
    if (dynamic.p_offset > size || dynamic.p_filesz > size - dynamic.p_offset)
        return Error("its dynamic section lies outside the file");
    ElfW(Dyn) entries[64];
    const uint64_t count = dynamic.p_filesz / sizeof(ElfW(Dyn));
    for (uint64_t done = 0; done < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(std::size(entries), count - done));
        if (!read_at(fd, entries, n * sizeof(ElfW(Dyn)), static_cast<off_t>(dynamic.p_offset + done * sizeof(ElfW(Dyn)))))
            return Error("its dynamic section cannot be read");
        for (size_t i = 0; i < n; ++i) {
            if (entries[i].d_tag == DT_NULL) return false;
            if (entries[i].d_tag == DT_FLAGS_1) return (entries[i].d_un.d_val & DF_1_PIE) != 0;
        }
        done += n;
    }
    return false;
}

// The ELF header and the program headers of a file the kernel of this
// machine would load.
struct ElfImage {
    ElfW(Ehdr) header;
    std::vector<ElfW(Phdr)> segments;
    uint64_t size = 0;  // the file's
};

Result<ElfImage> read_elf_image(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    auto header = read_elf_header(fd);
    if (!header) return std::move(header).error();
    ElfImage image{*header, {}, static_cast<uint64_t>(st.st_size)};
    const ElfW(Ehdr)& h = image.header;
    const uint64_t table = static_cast<uint64_t>(h.e_phnum) * h.e_phentsize;
    if (h.e_phentsize != sizeof(ElfW(Phdr)) || h.e_phnum == 0 || table > kMaxProgramHeaderBytes ||
        h.e_phoff > image.size || table > image.size - h.e_phoff)
        return Error("its program headers are missing or lie outside the file");
    image.segments.resize(h.e_phnum);
    if (!read_at(fd, image.segments.data(), table, static_cast<off_t>(h.e_phoff)))
        return Error("its program headers cannot be read");
    return image;
}

// Every loadable segment can be mapped from the file as it stands: its bytes
// lie inside the file, no more of them than the segment holds in memory, at
// an offset that agrees with its address within the page. The kernel finds
// it cannot map a cut or misaligned segment only once exec has passed the
// point of no return: the process dies with SIGSEGV.
Status check_segments_whole(const ElfImage& image) {
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& ph : image.segments) {
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_offset > image.size || ph.p_filesz > image.size - ph.p_offset)
            return Error(fmt::format("its loadable segment of {} bytes at file offset {:#x} lies outside the file "
                                     "({} bytes)",
                                     ph.p_filesz, ph.p_offset, image.size));
        if (ph.p_filesz > ph.p_memsz)
            return Error(fmt::format("its loadable segment at {:#x} holds more bytes in the file ({}) than in "
                                     "memory ({})",
                                     ph.p_vaddr, ph.p_filesz, ph.p_memsz));
        if (ph.p_offset % page != ph.p_vaddr % page)
            return Error(fmt::format("its loadable segment at {:#x} is misaligned: its file offset {:#x} differs "
                                     "from its address within the {}-byte page",
                                     ph.p_vaddr, ph.p_offset, page));
    }
    return {};
}

// The entry point must be code the file itself maps: an address in the
// zero-filled tail, or in data, would crash the first instruction.
Status check_entry_in_code(const ElfImage& image) {
    const auto entry = image.header.e_entry;
    for (const auto& ph : image.segments)
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && entry >= ph.p_vaddr && entry - ph.p_vaddr < ph.p_filesz)
            return {};
    return Error(fmt::format("its entry point {:#x} lies outside every loadable, executable segment", entry));
}

// The loader the file names (PT_INTERP), when it names one.
Result<std::optional<std::string>> read_interpreter(int fd, const ElfImage& image) {
    for (const auto& ph : image.segments) {
        if (ph.p_type != PT_INTERP) continue;
        if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX || ph.p_offset > image.size ||
            ph.p_filesz > image.size - ph.p_offset)
            return Error("its interpreter's name lies outside the file");
        std::string name(ph.p_filesz, '\0');
        if (!read_at(fd, name.data(), name.size(), static_cast<off_t>(ph.p_offset)) || name.back() != '\0' ||
            name.find('\0') != name.size() - 1)
            return Error("its interpreter's name is malformed");
        name.pop_back();
        return std::optional<std::string>(std::move(name));
    }
    return std::optional<std::string>();
}

// Fails with the reason the file is not a whole program of this machine;
// answers the loader it names, when it names one, which is not looked at.
Result<std::optional<std::string>> inspect_program(int fd) {
    auto image = read_elf_image(fd);
    if (!image) return std::move(image).error();
    if (auto st = check_segments_whole(*image); !st) return std::move(st).error();
    auto interpreter = read_interpreter(fd, *image);
    if (!interpreter) return std::move(interpreter).error();
    // A shared object without a loader is a program only when the link
    // editor marked it as one (static-pie); a library, executed, crashes.
    if (image->header.e_type == ET_DYN && !*interpreter) {
        const ElfW(Phdr)* dynamic = nullptr;
        for (const auto& ph : image->segments)
            if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
        auto marked = dynamic ? marked_as_program(fd, *dynamic, image->size) : Result<bool>(false);
        if (!marked) return std::move(marked).error();
        if (!*marked) return Error("it is a shared library, not a program");
    }
    if (auto st = check_entry_in_code(*image); !st) return std::move(st).error();
    return interpreter;
}

// What the kernel needs of the loader it maps beside a program: a whole ELF
// file of this machine that starts itself, in its own code, without a loader
// of its own. A shared library or a program named as loader dies at start.
Status check_loader(int fd) {
    auto image = read_elf_image(fd);
    if (!image) return std::move(image).error();
    auto interpreter = read_interpreter(fd, *image);
    if (!interpreter) return std::move(interpreter).error();
    if (*interpreter) return Error(fmt::format("it names an interpreter of its own ({})", **interpreter));
    if (auto st = check_segments_whole(*image); !st) return st;
    return check_entry_in_code(*image);
}

// An interpreter named by absolute path that this process may execute.
Result<int> open_interpreter(const std::string& interpreter, const char* what) {
    if (interpreter.empty() || interpreter.front() != '/')
        return Error(fmt::format("its {} \"{}\" is not an absolute path", what, interpreter));
    auto fd = open_executable(interpreter);
    if (!fd) return std::move(fd).error().context(fmt::format("its {} {} cannot be run", what, interpreter));
    return fd;
}

}  // namespace

Status check_program(int fd) {
    auto interpreter = inspect_program(fd);
    if (!interpreter) return std::move(interpreter).error();
    if (!*interpreter) return {};
    // The kernel maps the loader itself: a script, another machine's
    // program, a library or a program there fails only once exec has begun.
    const std::string& loader = **interpreter;
    auto loader_fd = open_interpreter(loader, "interpreter");
    if (!loader_fd) return std::move(loader_fd).error();
    Closer closer{*loader_fd};
    return check_loader(*loader_fd).context(fmt::format("its interpreter {} cannot be run", loader));
}

Status check_runnable(const std::filesystem::path& path) {
    auto fd = open_executable(path);
    if (!fd) return std::move(fd).error();
    Closer closer{*fd};
    if (auto script = script_interpreter(*fd)) {
        auto interpreter = open_interpreter(*script, "script interpreter");
        if (!interpreter) return std::move(interpreter).error();
        ::close(*interpreter);
        return {};
    }
    return check_program(*fd).context("it is not a program for this machine");
}

}  // namespace lumevra
