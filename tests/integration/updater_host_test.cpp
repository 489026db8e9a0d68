// The updater through the real headless host, built to trust the test key
// and to look for updates on the two loopback test ports. The host runs from
// a copy in a folder of its own, which is what an update replaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "../fixtures/home_fixture.hpp"
#include "../fixtures/minisign_tool.hpp"
#include "../fixtures/update_packages.hpp"
#include "../fixtures/update_server.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/signature.hpp"

namespace lumevra::integration {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;

// Paths of the manifest on the first and second update servers.
const std::string kFirst = "/first/latest.json";
const std::string kSecond = "/second/latest.json";

// Full endpoint URLs as the host asks for them. The proxy request list and the failure text are
// compared against these exact strings.
std::string first_endpoint() { return "http://127.0.0.1:" + std::to_string(TEST_UPDATE_PORT_1) + kFirst; }
std::string second_endpoint() { return "http://127.0.0.1:" + std::to_string(TEST_UPDATE_PORT_2) + kSecond; }

// A home, the host installed in a folder of its own, and a signed package.
struct Installed {
    TempHome home;
    stdfs::path folder = home.path() / "install";
    // The program path inside the install folder. An update replaces this file, so the file is a
    // copy and never the built program itself.
    stdfs::path program = folder / "lumevra-headless";
    std::string old_bytes;
    std::shared_ptr<const std::string> package;
    std::string signature;

    // Copies the host build that trusts the test key, makes it executable, and keeps its bytes for
    // later comparison. It then generates a package of `size` bytes and signs it with the test
    // key, using a trusted comment that names the offered version.
    explicit Installed(size_t size = 512 * 1024) {
        stdfs::create_directories(folder);
        stdfs::copy_file(LUMEVRA_HEADLESS_TESTKEY, program);
        ::chmod(program.c_str(), 0755);
        old_bytes = read_bytes(program);
        package = std::make_shared<const std::string>(fx::program_package(size, 5));
        write_bytes(home.path() / "package", *package);
        signature = base64_encode(fx::minisign_sign(fx::build_test_key(), home.path() / "package", "lumevra 0.9.39"));
    }

    // The manifest offers the version signed above. Its notes and date must come back unchanged in
    // the check's answer.
    std::string manifest(const std::string& package_url) const {
        return json{{"version", "0.9.39"},
                    {"notes", "更快的启动"},
                    {"pub_date", "2026-12-20T08:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}}}
            .dump();
    }

    HeadlessOptions options() const {
        HeadlessOptions o{home.path(), {}, {}, true, {}};
        // Runs the copy in the install folder instead of the default program, so an update
        // replaces the copy.
        o.program = program;
        return o;
    }

    // The program's bytes are unchanged and the folder holds nothing else, so no temporary or
    // partial file was left.
    void expect_untouched() const {
        EXPECT_EQ(read_bytes(program), old_bytes);
        EXPECT_EQ(list_dir(folder), std::vector<std::string>{"lumevra-headless"});
    }
};

// The payloads of the host's progress lines for one call.
std::vector<json> progress_of(const Headless& host, int id) {
    std::vector<json> out;
    for (const auto& line : host.stdout_lines()) {
        // Parsing without exceptions turns non-JSON lines into a discarded value. The object check
        // then skips those lines.
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("event", "") == "updater://progress" && parsed["payload"]["id"] == id)
            out.push_back(parsed["payload"]);
    }
    return out;
}

TEST(UpdaterHost, ChecksDownloadsAndInstallsWithProgressLines) {
    Installed in;
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening()) << "port " << TEST_UPDATE_PORT_1 << " is taken";
    first.set(kFirst, fx::Canned::ok(in.manifest(first.url("/pkg"))));
    fx::Canned pkg = fx::Canned::bytes(in.package);
    // 512 KiB sent in 64 KiB pieces with 80 ms pauses gives 8 pieces. The download therefore
    // produces several chunk events before it finishes.
    pkg.piece = 64 * 1024;
    pkg.pause = 80ms;
    first.set("/pkg", pkg);

    Headless host(in.options());
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump();
    EXPECT_EQ(found.value()["version"], "0.9.39");
    EXPECT_EQ(found.value()["currentVersion"], "0.9.38");
    EXPECT_EQ(found.value()["notes"], "更快的启动");
    EXPECT_EQ(found.value()["date"], "2026-12-20T08:00:00Z");

    // Sent instead of called, so the id is known for filtering the progress lines that arrive
    // before the answer.
    int id = host.send("updater:download_and_install", json{{"rid", found.value()["rid"]}});
    Answer done = host.wait_answer(id, 30s);
    ASSERT_TRUE(done.ok()) << done.line.dump() << host.stderr_text();
    EXPECT_TRUE(done.value().is_null());

    auto events = progress_of(host, id);
    ASSERT_GE(events.size(), 4u);
    // The first event is Started, with the full length of 512 × 1024 = 524288 bytes.
    EXPECT_EQ(events.front(), json::parse(R"({"id":)" + std::to_string(id) +
                                          R"(,"event":"Started","data":{"contentLength":524288}})"));
    EXPECT_EQ(events.back()["event"], "Finished");
    uint64_t received = 0;
    // The events between Started and Finished are chunks. Their lengths must add up to the whole
    // package.
    for (size_t i = 1; i + 1 < events.size(); ++i) received += events[i]["data"]["chunkLength"].get<uint64_t>();
    EXPECT_EQ(received, in.package->size());
    // Every progress line came before the answer.
    auto answer_at = std::find(host.stdout_lines().begin(), host.stdout_lines().end(), done.line.dump());
    // The answer line is the last stdout line, so no progress line came after it.
    EXPECT_EQ(answer_at, host.stdout_lines().end() - 1);

    EXPECT_EQ(read_bytes(in.program), *in.package);
    EXPECT_EQ(list_dir(in.folder), std::vector<std::string>{"lumevra-headless"});
    struct stat st {};
    ASSERT_EQ(::stat(in.program.c_str(), &st), 0);
    // The replaced program keeps mode 0755, and the folder still holds only that file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The running host keeps its own image and goes on answering.
    EXPECT_TRUE(host.call("get_user_config").ok());
    expect_clean_exit(host);
}

// What a taken-over endpoint, or a mistaken release, could offer with genuine
// signatures, through the host built to trust the test key: only a program of
// this machine, however it was linked, whose signature names the version the
// manifest claims is installed.
TEST(UpdaterHost, OnlyThisVersionsProgramForThisMachineIsInstalled) {
    Installed in;
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening()) << "port " << TEST_UPDATE_PORT_1 << " is taken";
    const std::string program = fx::program_package(256 * 1024, 21);
    const std::string not_a_program = "the package is not a program for this machine";
    // Each case serves a package signed by the test key with the given trusted comment. An empty
    // comment uses minisign's default. An empty expect means the package must be installed.
    const struct {
        const char* name;
        std::string package;
        std::string comment;  // empty: minisign's own
        std::string expect;   // empty: installed
    } cases[] = {
        {"an older release offered as 0.9.39", program, "lumevra 0.9.30",
         "the update signature's trusted comment \"lumevra 0.9.30\" does not name the version 0.9.39"},
        {"a longer version", program, "lumevra 0.9.391",
         "the update signature's trusted comment \"lumevra 0.9.391\" does not name the version 0.9.39"},
        {"minisign's own comment", program, "", "does not name the version 0.9.39"},
        {"a signed archive", fx::random_tail(256 * 1024, 22), "lumevra 0.9.39", not_a_program},
        {"a program for another machine", fx::for_machine(program, 183), "lumevra 0.9.39", not_a_program},
        {"a shell script", "#!/bin/sh\nexec /bin/true\n", "lumevra 0.9.39", not_a_program},
        {"a program whose loader is missing", fx::read_whole(TEST_PROGRAM_NO_LOADER), "lumevra 0.9.39",
         not_a_program},
        {"a shared library", fx::read_whole(TEST_SHARED_LIBRARY), "lumevra 0.9.39", not_a_program},
        {"a program whose entry point is in its data", fx::with_entry(program, fx::first_data_address(program)),
         "lumevra 0.9.39", not_a_program},
        {"a program whose loader is a script", fx::read_whole(TEST_PROGRAM_SCRIPT_LOADER), "lumevra 0.9.39",
         not_a_program},
        {"a program whose loader is another machine's program", fx::read_whole(TEST_PROGRAM_FOREIGN_LOADER),
         "lumevra 0.9.39", not_a_program},
        {"a program whose loader is a shared library", fx::read_whole(TEST_PROGRAM_LIBRARY_LOADER), "lumevra 0.9.39",
         not_a_program},
        {"a program whose loader is a program", fx::read_whole(TEST_PROGRAM_PROGRAM_LOADER), "lumevra 0.9.39",
         not_a_program},
        {"a program cut after its first 4 KiB", program.substr(0, 4096), "lumevra 0.9.39", not_a_program},
        {"a program with a segment misaligned within its page",
         fx::with_load_segment(program, PF_W, [](auto& ph) { ph.p_offset += 8; }), "lumevra 0.9.39", not_a_program},
        {"this version", program, "lumevra 0.9.39", ""},
        {"this version and platform", fx::program_package(300 * 1024, 23), "lumevra 0.9.39 linux-x86_64", ""},
        {"a program at a fixed address", fx::read_whole(TEST_PROGRAM_NO_PIE), "lumevra 0.9.39", ""},
        {"a static program", fx::read_whole(TEST_PROGRAM_STATIC), "lumevra 0.9.39", ""},
        {"a static position-independent program", fx::read_whole(TEST_PROGRAM_STATIC_PIE), "lumevra 0.9.39", ""},
    };
    // One host serves all cases. Earlier successful cases change the installed program, so each
    // case records the bytes it starts from.
    Headless host(in.options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = read_bytes(in.program);
        write_bytes(in.home.path() / "candidate", c.package);
        std::string signature = base64_encode(fx::minisign_sign(fx::build_test_key(), in.home.path() / "candidate", c.comment));
        // Each case replaces the manifest and the package on the server before checking again, so
        // the check gets a fresh rid for this case's package.
        first.set(kFirst, fx::Canned::ok(json{{"version", "0.9.39"},
                                              {"platforms", {{"linux-x86_64", {{"url", first.url("/pkg")}, {"signature", signature}}}}}}
                                             .dump()));
        first.set("/pkg", fx::Canned::bytes(std::make_shared<const std::string>(c.package)));
        Answer found = host.call("updater:check");
        ASSERT_TRUE(found.ok()) << found.line.dump();
        Answer done =
            host.wait_answer(host.send("updater:download_and_install", json{{"rid", found.value()["rid"]}}), 30s);
        if (c.expect.empty()) {
            EXPECT_TRUE(done.ok()) << done.line.dump();
            EXPECT_EQ(read_bytes(in.program), c.package);
        } else {
            // A refused package must produce an error containing the expected text and leave the
            // program byte for byte as it was.
            EXPECT_NE(done.err().find(c.expect), std::string::npos) << done.line.dump();
            EXPECT_EQ(read_bytes(in.program), before);  // byte for byte
        }
        EXPECT_EQ(list_dir(in.folder), std::vector<std::string>{"lumevra-headless"});
    }
    expect_clean_exit(host);
    // Besides the answer, the host's log records each refusal with the package URL. The
    // other-machine case must appear there with the machine number the case set.
    EXPECT_NE(read_bytes(in.home.log_path()).find("[updater] " + first.url("/pkg") +
                                                  " refused: the package is not a program for this machine: "
                                                  "it is a program for machine 183"),
              std::string::npos);
}

// The update check goes through the proxy that the standard variables name;
// the readiness probe and the provider command go straight to the backend.
TEST(UpdaterHost, TheCheckUsesTheProxyAndTheBackendRequestsDoNot) {
    PortsCleanup cleanup;
    Installed in;
    fx::UpdateServer proxy;
    ASSERT_TRUE(proxy.listening());
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening()) << "port " << TEST_UPDATE_PORT_1 << " is taken";
    // Asked directly, the endpoint has nothing; through the proxy, an update.
    first.set(kFirst, fx::Canned::status_only(204, "No Content"));
    // The proxy is keyed by the full URL, which is what a forward proxy receives in its request
    // line.
    proxy.set(first_endpoint(), fx::Canned::ok(in.manifest(first.url("/pkg"))));
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    HeadlessOptions o = in.options();
    o.env["http_proxy"] = proxy_url;
    // Lower- and upper-case spellings of the proxy variables are set, since clients differ in
    // which case they read.
    o.env["HTTPS_PROXY"] = proxy_url;
    o.env["ALL_PROXY"] = proxy_url;
    o.env["no_proxy"] = std::nullopt;
    o.env["NO_PROXY"] = std::nullopt;
    Headless host(o);
    // Start-up cleared the port; the stand-in backend comes once it is over.
    ASSERT_TRUE(host.call("get_user_config").ok());
    const stdfs::path requests = in.home.path() / "backend-requests.log";
    fixtures::StandInBackend backend(in.home.path(), {{"requests", requests.string()}});

    Answer ready = host.call("check_ready");
    ASSERT_TRUE(ready.ok()) << ready.line.dump();
    EXPECT_EQ(ready.value()["backend"], true);
    Answer applied = host.call("apply_provider_config",
                               json{{"config", {"video", "volcengine", "", "key", "seedance"}}});
    EXPECT_TRUE(applied.ok()) << applied.line.dump();
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump();
    EXPECT_EQ(found.value()["version"], "0.9.39");

    // The proxy saw exactly one request, the manifest URL, and the endpoint itself saw none.
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{first_endpoint()});
    EXPECT_EQ(first.count(kFirst), 0u);
    // The backend's own request log shows the health probe and the config request reached it
    // directly.
    EXPECT_TRUE(fx::wait_for_line(requests, "GET /api/v1/health"));
    EXPECT_TRUE(fx::wait_for_line(requests, "POST /api/v1/ai-configs"));
    expect_clean_exit(host);
}

// What an install cut short left behind is gone once the program has started again.
TEST(UpdaterHost, LeftoversOfAnInterruptedInstallAreRemovedAtStart) {
    Installed in;
    // Files named like those an interrupted install leaves in the folder: one full package and one
    // partial.
    write_bytes(in.folder / ".lumevra-update-4242-0", *in.package);
    write_bytes(in.folder / ".lumevra-update-4242-1", "half");
    Headless host(in.options());
    ASSERT_TRUE(host.call("get_user_config").ok());
    bool cleaned = false;
    // Cleanup may finish after the first answer, so the folder is polled up to 100 times, 20 ms
    // apart.
    for (int i = 0; i < 100 && !cleaned; ++i) {
        cleaned = list_dir(in.folder) == std::vector<std::string>{"lumevra-headless"};
        if (!cleaned) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cleaned) << list_dir(in.folder).size();
    expect_clean_exit(host);
    in.expect_untouched();
}

TEST(UpdaterHost, CompiledInEndpointsAreAskedInOrder) {
    Installed in;
    {
        // Nothing listens on the first: the second one's manifest counts.
        fx::UpdateServer second(TEST_UPDATE_PORT_2);
        ASSERT_TRUE(second.listening());
        second.set(kSecond, fx::Canned::ok(in.manifest(second.url("/pkg"))));
        Headless host(in.options());
        Answer found = host.call("updater:check");
        ASSERT_TRUE(found.ok()) << found.line.dump();
        EXPECT_EQ(found.value()["version"], "0.9.39");
        EXPECT_EQ(second.count(kSecond), 1u);
        expect_clean_exit(host);
    }
    {
        // Neither gives a manifest: the check fails naming both.
        fx::UpdateServer first(TEST_UPDATE_PORT_1);
        ASSERT_TRUE(first.listening());
        first.set(kFirst, fx::Canned::status_only(500, "Internal Server Error"));
        Headless host(in.options());
        Answer failed = host.call("updater:check");
        // The failure lists each endpoint in order with its own reason: the first answered 500,
        // and the second could not be connected.
        EXPECT_EQ(failed.err(), "no update manifest found: " + first_endpoint() +
                                    ": answered 500 Internal Server Error; error sending request for url (" +
                                    second_endpoint() + "): Failed to connect to 127.0.0.1 port " +
                                    std::to_string(TEST_UPDATE_PORT_2) + " after 0 ms: Couldn't connect to server");
        expect_clean_exit(host);
    }
}

TEST(UpdaterHost, DownloadThenInstall) {
    Installed in;
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening());
    first.set(kFirst, fx::Canned::ok(in.manifest(first.url("/pkg"))));
    first.set("/pkg", fx::Canned::bytes(in.package));
    Headless host(in.options());
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump();
    json rid = found.value()["rid"];
    // Install before download is refused with a clear error.
    EXPECT_EQ(host.call("updater:install", json{{"rid", rid}}).err(), "the update has not been downloaded");
    Answer downloaded = host.call("updater:download", json{{"rid", rid}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.line.dump();
    // Downloaded and verified, but nothing of it is in the folder yet.
    in.expect_untouched();
    Answer installed = host.call("updater:install", json{{"rid", rid}});
    ASSERT_TRUE(installed.ok()) << installed.line.dump();
    EXPECT_EQ(read_bytes(in.program), *in.package);
    EXPECT_EQ(list_dir(in.folder), std::vector<std::string>{"lumevra-headless"});
    expect_clean_exit(host);
}

TEST(UpdaterHost, TwoInstallsAtOnceOneIsRefused) {
    // A 2 MiB package sent in 256 KiB pieces with 50 ms pauses gives 8 pieces. The first install
    // is still busy when the second request arrives.
    Installed in(2 << 20);
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening());
    first.set(kFirst, fx::Canned::ok(in.manifest(first.url("/pkg"))));
    fx::Canned pkg = fx::Canned::bytes(in.package);
    pkg.piece = 256 * 1024;
    pkg.pause = 50ms;
    first.set("/pkg", pkg);
    Headless host(in.options());
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump();
    json args = {{"rid", found.value()["rid"]}};
    int a = host.send("updater:download_and_install", args);
    int b = host.send("updater:download_and_install", args);
    Answer first_answer = host.wait_answer(a, 30s);
    Answer second_answer = host.wait_answer(b, 30s);
    // Adding the two booleans counts successes, so exactly one of the two requests succeeded.
    EXPECT_EQ(first_answer.ok() + second_answer.ok(), 1) << first_answer.line.dump() << second_answer.line.dump();
    for (const Answer& x : {first_answer, second_answer}) {
        if (!x.ok()) {
            EXPECT_EQ(x.err(), "another update is being downloaded or installed");
        }
    }
    EXPECT_EQ(read_bytes(in.program), *in.package);
    EXPECT_EQ(list_dir(in.folder), std::vector<std::string>{"lumevra-headless"});
    expect_clean_exit(host);
}

// Killed in the middle of the download, the host leaves the installed
// program as it was and no file behind.
TEST(UpdaterHost, KilledMidDownloadLeavesTheOldProgram) {
    // A 4 MiB package in 64 KiB pieces with 40 ms pauses gives 64 pieces, leaving time to kill the
    // host mid-download.
    Installed in(4 << 20);
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening());
    first.set(kFirst, fx::Canned::ok(in.manifest(first.url("/pkg"))));
    fx::Canned pkg = fx::Canned::bytes(in.package);
    pkg.piece = 64 * 1024;
    pkg.pause = 40ms;
    first.set("/pkg", pkg);
    Headless host(in.options());
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump();
    int id = host.send("updater:download_and_install", json{{"rid", found.value()["rid"]}});
    // Wait until part of the package has been written.
    bool progressed = false;
    // Reads output for up to 200 × 100 ms until Started and at least two chunk events are seen.
    for (int i = 0; i < 200 && !progressed; ++i) {
        host.read_line(100ms);
        progressed = progress_of(host, id).size() >= 3;
    }
    ASSERT_TRUE(progressed);
    host.signal(SIGKILL);
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit);
    // Not exited means the host ended by the signal rather than returning.
    EXPECT_FALSE(exit->exited);
    in.expect_untouched();
}

TEST(UpdaterHost, UnwritableInstallFolderIsAClearError) {
    Installed in;
    fx::UpdateServer first(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(first.listening());
    first.set(kFirst, fx::Canned::ok(in.manifest(first.url("/pkg"))));
    first.set("/pkg", fx::Canned::bytes(in.package));
    HeadlessOptions o = in.options();
    // Root bypasses permission bits, so a read-only folder would not stop it. The host instead
    // runs through a wrapper that drops to the user and group IDs given to setpriv.
    if (::geteuid() == 0) {
        // Root writes anywhere: the host runs as an unprivileged user instead,
        // in a home it may write to and beside a folder it may not.
        ::chmod(in.home.path().c_str(), 0777);
        stdfs::path stub = in.home.path() / "stub-backend";
        fixtures::HomeFixture(stub, {.sleeper = true});
        // Adds read and execute permission for others to the backend fixture, so the unprivileged
        // host can run it.
        for (const auto& e : stdfs::recursive_directory_iterator(stub))
            stdfs::permissions(e.path(), stdfs::perms::others_read | stdfs::perms::others_exec, stdfs::perm_options::add);
        stdfs::path wrapper = in.home.path() / "as-nobody";
        write_bytes(wrapper, "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " + in.program.string() + "\n");
        ::chmod(wrapper.c_str(), 0755);
        o.program = wrapper;
    } else {
        ::chmod(in.folder.c_str(), 0555);
    }
    Headless host(o);
    Answer found = host.call("updater:check");
    ASSERT_TRUE(found.ok()) << found.line.dump() << host.stderr_text();
    Answer failed = host.call("updater:download_and_install", json{{"rid", found.value()["rid"]}});
    EXPECT_EQ(failed.err(),
              "cannot write to the install folder " + in.folder.string() + ": Permission denied (os error 13)");
    // The package was never requested, so folder writability is checked before any download.
    EXPECT_EQ(first.count("/pkg"), 0u);
    expect_clean_exit(host);
    ::chmod(in.folder.c_str(), 0755);
    in.expect_untouched();
}

}  // namespace
}  // namespace lumevra::integration
