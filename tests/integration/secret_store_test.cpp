// The refresh-token commands against a real Secret Service: a private session
// bus (dbus-run-session, no service activation) and a keyring daemon unlocked
// with a password on its standard input, keeping its data in a temporary
// folder. Every call goes through a real host process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "../unit/test_support.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using testing_support::spit;
using testing_support::TempDir;

// The two attributes every item of the host carries. The lookup and search helpers below match on
// exactly these.
constexpr const char* kService = "velkaris-studio";
constexpr const char* kAccount = "refresh_token";

// A bus config without service folders: nothing is started on demand, so a
// stopped keyring stays stopped and nothing outside the test folder is used.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Owns a temporary root for one private bus and, on demand, one keyring. The constructor starts
// the bus, and start_store/stop_store may then run the keyring any number of times against the
// same data folder. The destructor stops the keyring before ending the bus.
class SecretSession {
public:
    SecretSession() {
        for (const char* d : {"home", "data", "config", "cache", "run"}) stdfs::create_directories(root_ / d);
        // The XDG base directory rules require the runtime folder to be accessible to its owner
        // only (mode 0700).
        stdfs::permissions(root_ / "run", stdfs::perms::owner_all);
        spit(root_ / "bus.conf", kBusConfig);
        SpawnOptions o = base("dbus-run-session");
        const auto address_file = root_ / "address";
        // The child shell gets the address file as $0. It writes the address to "$0.part" and
        // renames it, so the polling below never reads a half-written address. Then exec cat keeps
        // the shell alive for as long as its stdin pipe stays open, and the bus lives as long as
        // it does.
        o.args = {"--config-file=" + (root_ / "bus.conf").string(), "--", "sh", "-c",
                  "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.part\" && mv \"$0.part\" \"$0\" && exec cat >/dev/null",
                  address_file.string()};
        o.stdin_mode = Stdio::Pipe;
        auto bus = spawn(o);
        if (!bus) throw std::runtime_error(bus.error().message());
        bus_ = std::move(*bus);
        // Polls for at most 500 × 10ms, which is about 5s.
        for (int i = 0; i < 500 && !stdfs::exists(address_file); ++i) std::this_thread::sleep_for(10ms);
        if (!stdfs::exists(address_file)) throw std::runtime_error("the session bus never started");
        address_ = read_bytes(address_file);
    }
    // Member destruction runs only after this body, so dir_ is removed only after both children
    // have been reaped.
    ~SecretSession() {
        stop_store();
        ::close(bus_.take_stdin());  // the holder ends, and the bus with it
        // If there is no exit status within 5s (an error, or an empty answer meaning still
        // running), kill the bus and reap it.
        if (auto st = bus_.wait_for(5s); !st || !st->has_value()) {
            (void)bus_.kill(SIGKILL);
            (void)bus_.wait();
        }
    }

    const std::string& address() const { return address_; }

    // With --unlock the daemon reads its password from stdin. Writing the password and then
    // closing the pipe gives it the whole input. The store counts as started only once the secrets
    // name has an owner on the bus; this is polled for about 5s, and the call throws otherwise.
    void start_store() {
        SpawnOptions o = base("gnome-keyring-daemon");
        o.args = {"--unlock", "--foreground", "--components=secrets"};
        o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        o.stdin_mode = Stdio::Pipe;
        o.stdout_mode = Stdio::Null;
        o.stderr_mode = Stdio::Null;
        auto k = spawn(o);
        if (!k) throw std::runtime_error(k.error().message());
        keyring_ = std::move(*k);
        int in = keyring_->take_stdin();
        const std::string password = "keyring-test-password";
        if (::write(in, password.data(), password.size()) != static_cast<ssize_t>(password.size()))
            throw std::runtime_error("could not give the keyring its password");
        ::close(in);
        for (int i = 0; i < 500 && !store_on_bus(); ++i) std::this_thread::sleep_for(10ms);
        if (!store_on_bus()) throw std::runtime_error("the keyring never joined the bus");
    }

    // Does nothing when no keyring is running. Otherwise it sends SIGTERM, allows 5s before
    // SIGKILL, then waits up to 5s for the secrets name to leave the bus, so a host started next
    // sees no store. It does not throw if the name lingers.
    void stop_store() {
        if (!keyring_) return;
        (void)keyring_->kill(SIGTERM);
        if (auto st = keyring_->wait_for(5s); !st || !st->has_value()) {
            (void)keyring_->kill(SIGKILL);
            (void)keyring_->wait();
        }
        keyring_.reset();
        for (int i = 0; i < 500 && store_on_bus(); ++i) std::this_thread::sleep_for(10ms);
    }

    // A program on the session bus, run to its end.
    Output run(const std::string& program, std::vector<std::string> args, const std::string& input = "") {
        // The input goes to one shared file and reaches the program as stdin through the
        // redirection. Each call overwrites that file.
        SpawnOptions o = base("sh");
        const auto in = root_ / "input";
        spit(in, input);
        std::string line = "exec \"$@\" < " + in.string();
        // "sh" becomes $0, and the program and its args become "$@". The exec replaces the shell,
        // so arguments reach the program unchanged with no extra quoting.
        o.args = {"-c", line, "sh", program};
        for (auto& a : args) o.args.push_back(std::move(a));
        o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        auto out = run_to_completion(o);
        if (!out) throw std::runtime_error(out.error().message());
        return *out;
    }

    // The secret as another client of the store reads it; nullopt when none.
    std::optional<std::string> lookup() {
        // A failing exit status is taken to mean no matching secret; otherwise stdout is returned
        // as it came.
        auto out = run("secret-tool", {"lookup", "service", kService, "account", kAccount});
        if (!out.status.success()) return std::nullopt;
        return out.out;
    }

    // The object paths of the items carrying our attributes, and the default
    // collection's path, straight from the service's own interface.
    std::string search_items() {
        // Raw gdbus output, compared as text by the tests: any change to the item set changes this
        // string.
        return run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                             fmt::format("{{'service': '{}', 'account': '{}'}}", kService, kAccount)})
            .out;
    }
    std::string default_collection() {
        auto out = run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias",
                                 "default"})
                       .out;
        // "(objectpath '/org/freedesktop/secrets/collection/login',)"
        auto a = out.find('\''), b = out.rfind('\'');
        // Takes the text between the first and last single quote, e.g. "(objectpath
        // '/org/freedesktop/secrets/collection/login',)" gives
        // "/org/freedesktop/secrets/collection/login". Without two quotes, the whole output is
        // returned.
        return a == std::string::npos || b <= a ? out : out.substr(a + 1, b - a - 1);
    }

    // A host on this bus.
    std::unique_ptr<Headless> host(const stdfs::path& home) {
        // The host's bus address is this session's, set explicitly in its environment.
        HeadlessOptions o{home, {{"DBUS_SESSION_BUS_ADDRESS", address_}}, {}, true, {}};
        return std::make_unique<Headless>(o);
    }

private:
    // Every helper gets HOME and all XDG folders inside the root. So the keyring's data and
    // settings stay in the temp folder and survive a stop and restart of the store. Output is
    // piped so run can capture it.
    SpawnOptions base(const std::string& program) {
        SpawnOptions o;
        o.program = program;
        o.env["HOME"] = (root_ / "home").string();
        o.env["XDG_DATA_HOME"] = (root_ / "data").string();
        o.env["XDG_CONFIG_HOME"] = (root_ / "config").string();
        o.env["XDG_CACHE_HOME"] = (root_ / "cache").string();
        o.env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Pipe;
        return o;
    }

    bool store_on_bus() {
        auto out = run("gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                 "org.freedesktop.secrets"});
        // gdbus prints the boolean as "(true,)" or "(false,)", so finding "true" is enough.
        return out.out.find("true") != std::string::npos;
    }

    TempDir dir_;
    // Initialised from dir_, which is why dir_ must be declared first.
    stdfs::path root_ = dir_.path();
    Child bus_;
    std::optional<Child> keyring_;
    std::string address_;
};

// Throws with the answer's whole line on failure, so a failed command shows its reason instead of
// a bare value mismatch.
json ok_value(const Answer& a) {
    if (!a.ok()) throw std::runtime_error("failed: " + a.line.dump());
    return a.value();
}

// The first host stores a token and exits, and a separate client reads it back. A second host in
// the same home then loads, replaces and clears it. Clearing twice still succeeds with null.
TEST(RefreshTokenStore, StoreLoadReplaceClearAcrossProcesses) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    TempHome home;
    {
        auto first = session.host(home.path());
        EXPECT_EQ(ok_value(first->call("auth_load_refresh_token")), nullptr);
        EXPECT_EQ(ok_value(first->call("auth_store_refresh_token", json{{"token", "tok-1"}})), nullptr);
        expect_clean_exit(*first);
    }
    EXPECT_EQ(session.lookup(), "tok-1");
    // The item sits in the default collection, where it persists.
    const std::string items = session.search_items();
    const std::string collection = session.default_collection();
    ASSERT_FALSE(collection.empty());
    // Item paths appear quoted in gdbus output, so the item must begin with "'" plus the
    // collection path and a slash.
    EXPECT_NE(items.find("'" + collection + "/"), std::string::npos) << items << " not in " << collection;

    auto second = session.host(home.path());
    EXPECT_EQ(ok_value(second->call("auth_load_refresh_token")), "tok-1");
    EXPECT_EQ(ok_value(second->call("auth_store_refresh_token", json{{"token", "tok-2"}})), nullptr);
    EXPECT_EQ(ok_value(second->call("auth_load_refresh_token")), "tok-2");
    EXPECT_EQ(session.lookup(), "tok-2");
    EXPECT_EQ(session.search_items(), items) << "replacing made a new item";
    EXPECT_EQ(ok_value(second->call("auth_clear_refresh_token")), nullptr);
    EXPECT_EQ(ok_value(second->call("auth_load_refresh_token")), nullptr);
    EXPECT_EQ(session.lookup(), std::nullopt);
    EXPECT_EQ(ok_value(second->call("auth_clear_refresh_token")), nullptr);
    EXPECT_EQ(ok_value(second->call("auth_load_refresh_token")), nullptr);
    expect_clean_exit(*second);
}

TEST(RefreshTokenStore, TokenIsKeptExactlyAsGiven) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    TempHome home;
    auto host = session.host(home.path());
    // Covers surrounding whitespace, line breaks, multibyte text, an 8196-byte token and the empty
    // token. The count 10 keeps the NUL and the text after it in the string.
    const std::string tokens[] = {"  padded\t", "line\nbreak\r\n", "密钥🔑é", std::string(8192, 'x') + "end",
                                  std::string("nul\0inside", 10), ""};
    for (const auto& token : tokens) {
        // Labels failures with the first 40 characters of the JSON-escaped token, so control bytes
        // stay readable.
        SCOPED_TRACE(json(token).dump().substr(0, 40));
        EXPECT_EQ(ok_value(host->call("auth_store_refresh_token", json{{"token", token}})), nullptr);
        EXPECT_EQ(ok_value(host->call("auth_load_refresh_token")), token);
    }
    // The last token stored is "", and lookup finds "" rather than nothing, so an empty token is
    // kept as an item, not treated as a clear.
    EXPECT_EQ(session.lookup(), "") << "the last token stored was empty";
    expect_clean_exit(*host);
}

TEST(RefreshTokenStore, SurvivesARestartOfTheStore) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    TempHome home;
    {
        auto host = session.host(home.path());
        EXPECT_EQ(ok_value(host->call("auth_store_refresh_token", json{{"token", "persist-me"}})), nullptr);
        expect_clean_exit(*host);
    }
    // The bus stays up while the keyring is stopped, so the host reaches the bus but finds no
    // secrets service.
    session.stop_store();
    {
        // The bus is there but the store is not.
        auto host = session.host(home.path());
        const std::string prefix = "Couldn't access platform secure storage: ";
        for (const char* cmd : {"auth_load_refresh_token", "auth_clear_refresh_token"}) {
            std::string err = host->call(cmd).err();
            EXPECT_EQ(err.rfind(prefix, 0), 0u) << cmd << ": " << err;
            EXPECT_GT(err.size(), prefix.size()) << "the reason is missing";
        }
        std::string err = host->call("auth_store_refresh_token", json{{"token", "lost"}}).err();
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        expect_clean_exit(*host);
    }
    // The restarted keyring uses the same data folder from base, which is why the earlier token is
    // still there.
    session.start_store();
    auto host = session.host(home.path());
    EXPECT_EQ(ok_value(host->call("auth_load_refresh_token")), "persist-me");
    expect_clean_exit(*host);
}

// Each bad argument (missing key, wrongly cased key, integer, null) gets a fixed error text under
// one outer prefix, and the stored "keep" is untouched afterwards.
TEST(RefreshTokenStore, BadTokenArgumentLeavesTheStoreUnchanged) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    TempHome home;
    auto host = session.host(home.path());
    EXPECT_EQ(ok_value(host->call("auth_store_refresh_token", json{{"token", "keep"}})), nullptr);
    const std::string outer = "invalid args `token` for command `auth_store_refresh_token`: ";
    EXPECT_EQ(host->call("auth_store_refresh_token", json::object()).err(),
              outer + "command auth_store_refresh_token missing required key token");
    EXPECT_EQ(host->call("auth_store_refresh_token", json{{"Token", "x"}}).err(),
              outer + "command auth_store_refresh_token missing required key token");
    EXPECT_EQ(host->call("auth_store_refresh_token", json{{"token", 5}}).err(),
              outer + "invalid type: integer `5`, expected a string");
    EXPECT_EQ(host->call("auth_store_refresh_token", json{{"token", nullptr}}).err(),
              outer + "invalid type: null, expected a string");
    EXPECT_EQ(ok_value(host->call("auth_load_refresh_token")), "keep");
    EXPECT_EQ(session.lookup(), "keep");
    expect_clean_exit(*host);
}

TEST(RefreshTokenStore, TwoMatchingItemsAreReportedNotGuessed) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    TempHome home;
    auto host = session.host(home.path());
    EXPECT_EQ(ok_value(host->call("auth_store_refresh_token", json{{"token", "mine"}})), nullptr);
    // Another program's item that carries our two attributes and one more.
    auto stored = session.run("secret-tool", {"store", "--label=other", "service", kService, "account", kAccount,
                                              "origin", "elsewhere"},
                              "theirs");
    ASSERT_TRUE(stored.status.success()) << stored.err;
    const std::string items = session.search_items();
    for (const char* cmd : {"auth_load_refresh_token", "auth_clear_refresh_token"}) {
        std::string err = host->call(cmd).err();
        // The error gives the count and the matching item paths separated by ", ". The checks
        // below show the host neither picks one item nor alters either.
        EXPECT_EQ(err.rfind("Entry is matched by 2 credentials: /org/freedesktop/secrets/collection/", 0), 0u)
            << cmd << ": " << err;
        EXPECT_NE(err.find(", /org/freedesktop/secrets/collection/"), std::string::npos) << err;
    }
    std::string err = host->call("auth_store_refresh_token", json{{"token", "new"}}).err();
    EXPECT_EQ(err.rfind("Entry is matched by 2 credentials: ", 0), 0u) << err;
    // Nothing was changed or removed.
    EXPECT_EQ(session.search_items(), items);
    // The other program's item is still readable through its own extra attribute.
    auto theirs = session.run("secret-tool", {"lookup", "origin", "elsewhere"});
    EXPECT_EQ(theirs.out, "theirs");
    expect_clean_exit(*host);
}

TEST(RefreshTokenStore, SecretThatIsNotUtf8IsRefused) {
    PortsCleanup cleanup;
    SecretSession session;
    session.start_store();
    // The trailing bytes are not valid UTF-8, so the stored secret cannot be returned as text.
    auto stored = session.run("secret-tool", {"store", "--label=binary", "service", kService, "account", kAccount},
                              "ab\xff\xfe");
    ASSERT_TRUE(stored.status.success()) << stored.err;
    TempHome home;
    auto host = session.host(home.path());
    EXPECT_EQ(host->call("auth_load_refresh_token").err(), "Data is not UTF-8 encoded");
    // Replacing and clearing still work on that item.
    EXPECT_EQ(ok_value(host->call("auth_store_refresh_token", json{{"token", "fixed"}})), nullptr);
    EXPECT_EQ(ok_value(host->call("auth_load_refresh_token")), "fixed");
    EXPECT_EQ(ok_value(host->call("auth_clear_refresh_token")), nullptr);
    expect_clean_exit(*host);
}

// Without a session bus the store is out of reach at once, and no bus is
// started for it: not even with a display at hand, where the bus library
// would otherwise launch one through X11.
TEST(RefreshTokenStore, NoSessionBusAnswersAtOnceAndLaunchesNothing) {
    PortsCleanup cleanup;
    TempHome home;
    TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto marker = dir.path() / "dbus-launch-ran";
    stdfs::create_directories(bin);
    stdfs::create_directories(dir.path() / "run");
    spit(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" >> " + marker.string() + "\nexit 1\n");
    stdfs::permissions(bin / "dbus-launch", stdfs::perms::owner_all);
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    const char* display = std::getenv("DISPLAY");
    // The nullopt entry leaves the bus address unset, as the expected error text confirms. DISPLAY
    // is the runner's or ":0", so the X11 launch path is open.
    std::map<std::string, std::optional<std::string>> env = {
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
        {"DISPLAY", display ? display : ":0"},
        {"PATH", path},
    };

    // The control: a plain client of the bus library in this environment
    // does try to launch a bus.
    {
        SpawnOptions o;
        o.program = "gdbus";
        o.args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.GetId"};
        o.env = env;
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Pipe;
        auto out = run_to_completion(o);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_FALSE(out->status.success());
        ASSERT_TRUE(stdfs::exists(marker)) << "the control never reached dbus-launch: " << out->err;
        stdfs::remove(marker);
    }

    HeadlessOptions o{home.path(), env, {}, true, {}};
    Headless host(o);
    const std::string expected = "Couldn't access platform secure storage: no session bus: "
                                 "DBUS_SESSION_BUS_ADDRESS is not set";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.call("auth_load_refresh_token").err(), expected);
    EXPECT_EQ(host.call("auth_store_refresh_token", json{{"token", "t"}}).err(), expected);
    EXPECT_EQ(host.call("auth_clear_refresh_token").err(), expected);
    // All three answers together take under 2s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // On failure the marker's content shows the arguments the launcher was given.
    EXPECT_FALSE(stdfs::exists(marker)) << read_bytes(marker);
    expect_clean_exit(host);
}

TEST(RefreshTokenStore, UnreachableBusAddressIsAnAccessFailure) {
    PortsCleanup cleanup;
    TempHome home;
    // The path names a folder that does not exist. The error must arrive within 2s with the
    // storage prefix and the system's "No such file or directory" reason.
    HeadlessOptions o{home.path(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumevra-bus"}}, {}, true, {}};
    Headless host(o);
    auto start = std::chrono::steady_clock::now();
    std::string err = host.call("auth_load_refresh_token").err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(err.rfind("Couldn't access platform secure storage: ", 0), 0u) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
