// How the host ends, and what its standard output may carry.
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "headless.hpp"

namespace lumevra::integration {
namespace {

TEST(HostLifecycle, EndOfInputStillAnswersEveryCallThenExitsZero) {
    TempHome home;
    Headless host(home.path());
    // The start-up hook tells the page from a worker; the host may leave at
    // the end of input before that worker has run, so its line is read first.
    auto first = host.read_line();
    ASSERT_TRUE(first.has_value()) << "no start-up event";
    EXPECT_EQ(json::parse(*first), (json{{"event", "launcher://spawned"}, {"payload", nullptr}}));
    constexpr int kSets = 40;
    for (int i = 0; i < kSets; ++i) host.send("set_user_config_key", json{{"key", "k" + std::to_string(i)}, {"value", i}});
    int last = host.send("get_user_config");
    // No answer read yet: every call is still in flight when input ends.
    host.close_stdin();

    std::map<int, int> answered;
    json final_config;
    int spawned_events = 0;  // every line the host wrote, the one read above included
    for (const std::string& line : host.drain_stdout()) {
        json parsed = json::parse(line);
        if (parsed.contains("event")) {
            EXPECT_EQ(parsed, (json{{"event", "launcher://spawned"}, {"payload", nullptr}}));
            ++spawned_events;
            continue;
        }
        int id = parsed.at("id").get<int>();
        ++answered[id];
        if (id == last) final_config = parsed.at("ok");
        else EXPECT_EQ(parsed, (json{{"id", id}, {"ok", nullptr}}));
    }
    for (int id = 1; id <= last; ++id) EXPECT_EQ(answered[id], 1) << "id " << id;
    EXPECT_EQ(answered.size(), static_cast<size_t>(last));
    EXPECT_EQ(spawned_events, 1);  // the start-up hook tells the page once
    ASSERT_TRUE(final_config.is_object());
    EXPECT_EQ(final_config.size(), static_cast<size_t>(kSets));
    EXPECT_EQ(final_config.value("k39", -1), 39);

    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
}

class SignalEnds : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnds, HostExitsZeroPromptly) {
    TempHome home;
    Headless host(home.path());
    // Once a call is answered the host is past start-up and in its loop.
    ASSERT_TRUE(host.call("get_user_config").ok());
    host.signal(GetParam());
    auto exit = host.wait_exit(std::chrono::seconds(3));
    ASSERT_TRUE(exit.has_value()) << "still running 3 s after the signal";
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->code;
    EXPECT_EQ(exit->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnds, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGTERM ? "Term" : p.param == SIGINT ? "Int" : "Hup");
                         });

TEST(HostLifecycle, StdoutCarriesOnlyProtocolLines) {
    TempHome home;
    Headless host(home.path());
    // Line breaks and separators inside a value must not break the framing.
    const std::string tricky = "a\nb\r\u2028c\u2029d\"}\n{";
    host.send("set_user_config_key", json{{"key", "note"}, {"value", tricky}});
    host.send("get_user_config");
    host.send("no_such_command");
    host.send("set_user_config_key", json::array({1}));
    host.send_line("not json at all");
    host.send_line("[1, 2]");
    host.send_line(R"({"id": 40})");
    host.send_line(R"({"id": 41, "cmd": 5})");
    host.send_line("");
    host.send_line(R"({"id": "text-id", "cmd": "get_user_config"})");
    host.close_stdin();

    std::vector<std::string> lines = host.drain_stdout();
    std::map<std::string, json> by_id;
    for (const std::string& line : lines) {
        json parsed = json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "not a protocol line: " << line;
        if (parsed.contains("event")) {
            EXPECT_TRUE(parsed.contains("payload")) << line;
            continue;
        }
        ASSERT_TRUE(parsed.contains("id")) << line;
        EXPECT_NE(parsed.contains("ok"), parsed.contains("err")) << "exactly one of ok/err: " << line;
        if (parsed.contains("err")) {
            EXPECT_TRUE(parsed["err"].is_string()) << line;
        }
        by_id[parsed["id"].dump()] = parsed;
    }

    EXPECT_EQ(by_id["1"], (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(by_id["2"], (json{{"id", 2}, {"ok", {{"note", tricky}}}}));
    EXPECT_EQ(by_id["3"], (json{{"id", 3}, {"err", "Command no_such_command not found"}}));
    EXPECT_TRUE(by_id["4"].contains("err"));
    // Malformed requests are answered with an error, never with a crash.
    EXPECT_TRUE(by_id["40"].contains("err")) << by_id["40"].dump();
    EXPECT_TRUE(by_id["41"].contains("err")) << by_id["41"].dump();
    EXPECT_EQ(by_id["\"text-id\""], (json{{"id", "text-id"}, {"ok", {{"note", tricky}}}}));

    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
}

TEST(HostLifecycle, LargeAnswerArrivesWhole) {
    TempHome home;
    Headless host(home.path());
    // Far larger than a pipe holds, so the host must cope with partial writes.
    std::string big(600 * 1024, 'v');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "big"}, {"value", big}}).ok());
    Answer got = host.call("get_user_config");
    ASSERT_TRUE(got.ok()) << got.err();
    EXPECT_EQ(got.value(), (json{{"big", big}}));
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration

namespace lumevra::integration {
namespace {

TEST(HostLifecycle, EveryDescriptorBeyondTheStandardOnesIsCloseOnExec) {
    // Children the host starts must not inherit the protocol's pipe: one that
    // outlived the host would keep its reader waiting for end of output.
    TempHome home;
    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());
    std::string fd_dir = "/proc/" + std::to_string(host.pid()) + "/fd";
    int checked = 0;
    for (const auto& entry : stdfs::directory_iterator(fd_dir)) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        // Descriptors this test process itself holds open across exec were
        // inherited, not opened by the host.
        std::error_code ec;
        auto mine = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && mine == stdfs::read_symlink(entry.path()) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) continue;
        std::string info = read_bytes("/proc/" + std::to_string(host.pid()) + "/fdinfo/" + std::to_string(fd));
        auto at = info.find("flags:");
        ASSERT_NE(at, std::string::npos);
        unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        EXPECT_NE(flags & 02000000, 0u) << "descriptor " << fd << " -> " << stdfs::read_symlink(entry.path());
        ++checked;
    }
    // The protocol's own descriptor is among them.
    EXPECT_GE(checked, 1);
}

TEST(HostLifecycle, DeeplyNestedInputIsRefusedNotACrash) {
    TempHome home;
    stdfs::create_directories(home.app_folder());
    // A config file nested far past any sensible depth.
    write_bytes(home.config_path(), std::string(300000, '[') + std::string(300000, ']'));
    Headless host(home.path());
    Answer got = host.call("get_user_config");
    EXPECT_EQ(got.err().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << got.line.dump();
    // And a call line nested the same way gets an error answer, without an
    // id, for none could be read (the start-up event may come first).
    host.send_line("{\"id\": 7, \"cmd\": \"set_user_config_key\", \"args\": {\"key\": \"k\", \"value\": " +
                   std::string(5000, '[') + std::string(5000, ']') + "}}");
    Answer nested = host.wait_answer(json(nullptr));
    EXPECT_NE(nested.err().find("recursion limit exceeded"), std::string::npos) << nested.line.dump();
    // The host is still answering, and the file was not touched.
    EXPECT_TRUE(host.call("get_user_config").err().size() > 0);
    EXPECT_EQ(read_bytes(home.config_path()).size(), 600000u);
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
