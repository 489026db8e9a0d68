// Reading a child's output in batches, with real children writing into real
// pipes: every byte in order, few wake-ups for many small writes, none while
// the stream is quiet.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fixtures/home_fixture.hpp"
#include "sys/batched_reader.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

using lumevra::BatchedReader;
using lumevra::Child;
using lumevra::SpawnOptions;
using lumevra::Stdio;

Child spawn_writer(const std::string& program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

// A Node child running `script`.
Child spawn_node(const std::string& script) {
    return spawn_writer(lumevra::fixtures::node_path().string(), {"-e", script});
}

struct ReadAll {
    std::string bytes;
    size_t waits = 0;
    size_t reads = 0;
};

ReadAll read_all(Child& child, size_t chunk = 65536) {
    const int fd = child.take_stdout();
    BatchedReader reader(fd);
    ReadAll out;
    std::vector<char> buf(chunk);
    for (;;) {
        const ssize_t n = reader.read(buf.data(), buf.size());
        if (n < 0) {
            ADD_FAILURE() << "read failed: " << std::strerror(errno);
            break;
        }
        if (n == 0) break;
        ++out.reads;
        out.bytes.append(buf.data(), static_cast<size_t>(n));
    }
    out.waits = reader.waits();
    ::close(fd);
    auto status = child.wait();
    EXPECT_TRUE(status && status->success());
    return out;
}

std::string seq_text(int last) {
    std::string s;
    for (int i = 1; i <= last; ++i) s += std::to_string(i) + "\n";
    return s;
}

TEST(BatchedReader, EveryByteInOrderWhateverTheReadSize) {
    // seq writes in blocks of its own; 1.3 MB is more than the pipe holds, so
    // the writer also waits for the reader while it sleeps.
    const std::string expected = seq_text(200000);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{8192}, size_t{1} << 21}) {
        if (chunk == 1) {
            // One byte per read takes a while; a shorter run shows the same.
            Child child = spawn_writer("seq", {"1", "3000"});
            EXPECT_EQ(read_all(child, chunk).bytes, seq_text(3000));
            continue;
        }
        Child child = spawn_writer("seq", {"1", "200000"});
        EXPECT_EQ(read_all(child, chunk).bytes, expected) << "reads of " << chunk;
    }
}

TEST(BatchedReader, ManySmallWritesArriveInFewBatches) {
    // 2000 writes of a line each, about 0.2 ms apart: a reader that wakes for
    // every write wakes 2000 times; this one gathers them a few milliseconds
    // at a time.
    const int writes = 2000;
    Child child = spawn_node(fmt::format(
        "const fs=require('fs');"
        "for(let i=1;i<={};i++){{fs.writeSync(1,i+'\\n');"
        "const t=process.hrtime.bigint();while(process.hrtime.bigint()-t<200000n);}}",
        writes));
    ReadAll got = read_all(child);
    EXPECT_EQ(got.bytes, seq_text(writes));
    EXPECT_LT(got.waits, static_cast<size_t>(writes / 4));
    EXPECT_LT(got.reads, static_cast<size_t>(writes / 4));
}

TEST(BatchedReader, AQuietStreamIsWaitedForNotPolled) {
    // Nothing for a second, then one write: the reader sleeps until it comes
    // (a reader that looked every few milliseconds would wake hundreds of times).
    Child child = spawn_node("setTimeout(()=>process.stdout.write('late\\n'),1000)");
    ReadAll got = read_all(child);
    EXPECT_EQ(got.bytes, "late\n");
    EXPECT_LE(got.waits, 4u);
}

// With a quiet limit: a writer that goes quiet for longer (still there)
// fails the read with ETIMEDOUT after what it wrote; one whose pauses are
// shorter, however long it writes in all, is read to its end.
TEST(BatchedReader, AQuietLimitEndsOnlyAStreamThatStaysQuiet) {
    struct Case {
        const char* label;
        const char* script;
        const char* bytes;
        bool times_out;
    };
    const Case cases[] = {
        {"quiet after a line", "process.stdout.write('a\\n');setTimeout(()=>{},20000)", "a\n", true},
        {"quiet from the start", "setTimeout(()=>{},20000)", "", true},
        {"pauses shorter than the limit",
         "let i=0;const t=setInterval(()=>{process.stdout.write(i+'\\n');if(++i==8)clearInterval(t)},100)",
         "0\n1\n2\n3\n4\n5\n6\n7\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Child child = spawn_node(c.script);
        const int fd = child.take_stdout();
        BatchedReader reader(fd);
        reader.set_quiet_limit(std::chrono::milliseconds(1500));
        std::string bytes;
        int err = 0;
        char buf[256];
        for (;;) {
            const ssize_t n = reader.read(buf, sizeof buf);
            if (n < 0) err = errno;
            if (n <= 0) break;
            bytes.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(err, c.times_out ? ETIMEDOUT : 0) << std::strerror(err);
        ::close(fd);
        (void)child.kill(SIGKILL);
        (void)child.wait();
    }
}

TEST(BatchedReader, SilentWriterEndsTheStreamAtOnce) {
    Child child = spawn_writer("true", {});
    ReadAll got = read_all(child);
    EXPECT_EQ(got.bytes, "");
    EXPECT_LE(got.waits, 2u);
}

TEST(BatchedReader, PipeIsEnlargedAndLeftNonBlocking) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    BatchedReader reader(fds[0]);
    EXPECT_TRUE(reader.batching());
    EXPECT_GE(reader.capacity(), BatchedReader::kMinBatchPipeBytes);
    EXPECT_EQ(::fcntl(fds[0], F_GETPIPE_SZ), static_cast<int>(reader.capacity()));
    EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    // The writer's end is untouched.
    EXPECT_FALSE(::fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    char buf[8];
    EXPECT_EQ(reader.read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(reader.read(buf, sizeof buf), 0);
    ::close(fds[0]);
}

TEST(BatchedReader, AFileIsReadWithoutBatching) {
    lumevra::testing_support::TempDir dir;
    lumevra::testing_support::spit(dir / "f", "file bytes");
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BatchedReader reader(fd);
    EXPECT_FALSE(reader.batching());
    char buf[64];
    EXPECT_EQ(reader.read(buf, sizeof buf), 10);
    EXPECT_EQ(reader.read(buf, sizeof buf), 0);
    EXPECT_EQ(reader.waits(), 0u);
    ::close(fd);
}

TEST(BatchedReader, AFailedReadIsReported) {
    BatchedReader reader(-1);
    char buf[4];
    errno = 0;
    EXPECT_EQ(reader.read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
