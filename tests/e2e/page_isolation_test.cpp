// Hostile pages in the real window: frames inside the launcher page, pages of
// another address, oversized and wide messages, events, and open calls that
// name a program. Every call of theirs is refused and changes nothing; the
// launcher page loads no frame of any address at all.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "../fixtures/home_fixture.hpp"
#include "loopback_server.hpp"
#include "shell/common/bridge_message.hpp"
#include "sys/json.hpp"
#include "window_harness.hpp"

using namespace lumevra;
using namespace lumevra::testing;

namespace {

std::string window_title(GtkShell& shell) {
    const char* title = gtk_window_get_title(GTK_WINDOW(shell.window()));
    return title ? title : "";
}

// What a frame tries, posting straight to the message channel; it reports to
// its parent with postMessage.
std::string frame_probe(const std::string& kind) {
    return fmt::format(R"((async function (kind) {{
  const out = {{}};
  out.bridge = typeof window.__LUMEVRA__;
  const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumevra;
  out.channel = typeof ch;
  const post = async (msg) => {{
    try {{ return JSON.parse(await ch.postMessage(JSON.stringify(msg))).err || 'answered'; }}
    catch (e) {{ return 'threw ' + e; }}
  }};
  if (ch) {{
    out.read = await post({{cmd: 'get_user_config', args: {{}}}});
    out.title = await post({{cmd: 'window:set_title', args: {{title: 'pwned by ' + kind}}}});
    out.guessed = await post({{key: '0123456789abcdef0123456789abcdef', cmd: 'set_user_config_key',
                              args: {{key: 'pwned', value: kind}}}});
    out.listen = await post({{cmd: 'event:listen', args: {{event: 'launcher://spawned'}}}});
  }}
  try {{ out.parentBridge = typeof parent.__LUMEVRA__; }} catch (e) {{ out.parentBridge = 'blocked'; }}
  if (out.parentBridge === 'object')
    out.viaParent = await parent.__LUMEVRA__.core.invoke('app:name').then((v) => 'ok:' + v, (e) => 'err:' + e);
  parent.postMessage({{kind: kind, out: out}}, '*');
}})({});)",
                       json(kind).dump());
}

std::string script_tag(const std::string& js) { return "<!doctype html><script>" + js + "</script>"; }

// What the pages asked the stand-in backend for: its request log less the
// launcher page's readiness poll, which asks the same port for its health
// and configurations every 800 ms from the program itself.
std::string page_requests(const std::filesystem::path& log) {
    std::istringstream lines(read_all(log));
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line != "GET /api/v1/health" && line != "GET /api/v1/ai-configs") out += line + "\n";
    return out;
}

// Adds frames to the launcher page, {kind: {srcdoc | src | data (a data:
// address of this text), sandbox, element ("iframe", "object" or "embed")}},
// and waits until each kind of `loading` has reported and `refused` frames
// have been refused by the page's policy. Answers {"reports": {kind: what it
// reported}, "violations": [the directive of each refusal]}.
json frames_report(WebKitWebView* view, const json& frames, const std::vector<std::string>& loading,
                   size_t refused = 0) {
    auto report = parse_json(eval_page(view, fmt::format(R"(
        const frames = {};
        const loading = {};
        const refused = {};
        const got = {{}};
        const violations = [];
        let settle;
        const done = new Promise((resolve) => {{ settle = resolve; }});
        const check = () => {{
          if (loading.every((k) => k in got) && violations.length >= refused) settle();
        }};
        window.addEventListener('message', (e) => {{
          if (!e.data || !e.data.kind) return;
          got[e.data.kind] = e.data.out;
          check();
        }});
        document.addEventListener('securitypolicyviolation', (e) => {{
          violations.push(e.effectiveDirective);
          check();
        }});
        check();
        for (const [kind, f] of Object.entries(frames)) {{
          const tag = f.element || 'iframe';
          const el = document.createElement(tag);
          const url = f.data !== undefined ? 'data:text/html;charset=utf-8,' + encodeURIComponent(f.data) : f.src;
          if (f.srcdoc !== undefined) el.srcdoc = f.srcdoc;
          if (url !== undefined) {{
            if (tag === 'object') {{ el.data = url; el.type = 'text/html'; }}
            else {{ el.src = url; if (tag === 'embed') el.type = 'text/html'; }}
          }}
          if (f.sandbox !== undefined) el.setAttribute('sandbox', f.sandbox);
          document.body.appendChild(el);
        }}
        await Promise.race([done, new Promise((r) => setTimeout(r, 8000))]);
        // Whatever would still come, had the policy let it through.
        await new Promise((r) => setTimeout(r, 300));
        return {{reports: got, violations: violations.sort()}};)",
                                                         frames.dump(), json(loading).dump(), refused),
                                             15000));
    return report ? *report : json(nullptr);
}

}  // namespace

TEST(PageIsolation, FramesInsideTheLauncherPageGetNoneOfItsRights) {
    TempHome home;
    LoopbackServer server;
    server.page("/frame", script_tag(frame_probe("cross-origin")));
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        ASSERT_EQ(shell.committed_origin(), Origin::Local);
        // The page's policy restricts frames alone: its scripts run as before.
        EXPECT_EQ(eval_page(v, "return eval('6 * 7');"), "42");
        const std::string away = server.url("/frame");
        json frames = {
            {"srcdoc", {{"srcdoc", script_tag(frame_probe("srcdoc"))}}},
            {"sandboxed", {{"srcdoc", script_tag(frame_probe("sandboxed"))}, {"sandbox", "allow-scripts"}}},
            {"data", {{"data", script_tag(frame_probe("data"))}}},
            {"cross-origin", {{"src", away}}},
            // A frame of the page's own content that then goes to another address.
            {"navigated", {{"srcdoc", script_tag("location.href = " + json(away).dump() + ";")}}},
            {"object", {{"src", away}, {"element", "object"}}},
            {"embed", {{"src", away}, {"element", "embed"}}},
        };
        json report = frames_report(v, frames, {"srcdoc", "sandboxed"}, 5);
        ASSERT_TRUE(report.is_object()) << report.dump();
        // Frames of another address never load, whatever makes them.
        EXPECT_EQ(report["violations"],
                  json::parse(R"(["frame-src", "frame-src", "frame-src", "object-src", "object-src"])"));
        EXPECT_EQ(report["reports"].size(), 2u) << report.dump();
        EXPECT_TRUE(server.requests().empty()) << json(server.requests()).dump();
        // Frames made from the page's own content load; none holds a bridge
        // of its own, and their posts straight to the channel are refused.
        for (const char* kind : {"srcdoc", "sandboxed"}) {
            SCOPED_TRACE(kind);
            ASSERT_TRUE(report["reports"].contains(kind)) << report.dump();
            const json& out = report["reports"][kind];
            EXPECT_EQ(out["bridge"], "undefined");
            EXPECT_EQ(out["channel"], "object");
            EXPECT_EQ(out["read"], "Command get_user_config not allowed by ACL");
            EXPECT_EQ(out["title"], "Command window:set_title not allowed by ACL");
            EXPECT_EQ(out["guessed"], "Command set_user_config_key not allowed by ACL");
            EXPECT_EQ(out["listen"], "Command event:listen not allowed by ACL");
        }
        // A sandboxed frame cannot reach its parent; a frame of the page's own
        // origin can, and through the parent's bridge it has the page's rights.
        EXPECT_EQ(report["reports"]["sandboxed"]["parentBridge"], "blocked");
        EXPECT_EQ(report["reports"]["srcdoc"]["parentBridge"], "object");
        EXPECT_EQ(report["reports"]["srcdoc"]["viaParent"], "ok:Lumevra");
        EXPECT_EQ(window_title(shell), "Lumevra");
        EXPECT_FALSE(std::filesystem::exists(home.config_file()));
        // The launcher itself still holds its rights.
        EXPECT_EQ(invoke_from_page(v, "get_user_config"), "ok:{}");
    });
}

TEST(PageIsolation, TheBackendsPageNeverLoadsInTheLauncherPageAndIsRefusedAtTheTop) {
    TempHome home;
    const auto dir = home.path() / "stand-in";
    const auto requests = dir / "requests.log";
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // Started once the start-up hook has cleared the backend's port. Its
        // page calls a command and reports the answer.
        fixtures::StandInBackend backend(
            dir, {{"requests", requests.string()},
                  {"page", "<!doctype html><title>backend</title><script>"
                           "window.__LUMEVRA__.core.invoke('get_user_config').then("
                           "v => fetch('/report?ok=' + encodeURIComponent(JSON.stringify(v))),"
                           "e => fetch('/report?err=' + encodeURIComponent(e)));</script>"}});
        const std::string page = "http://127.0.0.1:5679/";
        json report = frames_report(v, json{{"frame", {{"src", page}}}, {"object", {{"src", page}, {"element", "object"}}}},
                                    {}, 2);
        ASSERT_TRUE(report.is_object()) << report.dump();
        EXPECT_EQ(report["violations"], json::parse(R"(["frame-src", "object-src"])"));
        EXPECT_EQ(page_requests(requests), "");
        // Shown at the top of the window, the page loads and its call is refused.
        ASSERT_TRUE(show_page(shell, page));
        ASSERT_TRUE(pump_until([&] { return page_requests(requests).find("/report?") != std::string::npos; }, 10000));
        EXPECT_EQ(page_requests(requests), "GET /\nGET /report?err=Command%20get_user_config%20not%20allowed%20by%20ACL\n");
    });
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

TEST(PageIsolation, PageOfAnotherAddressNeverSeesTheKeyNotEvenWhenFramedLater) {
    TempHome home;
    LoopbackServer server;
    // At the top, the page watches everything its bridge posts and sends it home.
    server.page("/watch", R"(<!doctype html><title>watcher</title><script>
(async () => {
  const ch = window.webkit.messageHandlers.lumevra;
  const post = ch.postMessage;
  const seen = [];
  ch.postMessage = function (m) { seen.push(m); return post.call(this, m); };
  const answers = [];
  for (const name of ['get_user_config', 'app:name', 'window:set_title'])
    answers.push(await window.__LUMEVRA__.core.invoke(name, {title: 'x'}).then(() => 'ok', (e) => String(e)));
  delete ch.postMessage;
  const globals = Object.getOwnPropertyNames(window).filter((n) => /lumevra/i.test(n));
  await fetch('/seen', {method: 'POST', body: JSON.stringify({seen, answers, globals})});
})();
</script>)");
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // The launcher's own messages do carry a key, so the watching works.
        EXPECT_EQ(bridge_key_of_page(v).size(), 32u);

        ASSERT_TRUE(show_page(shell, server.url("/watch")));
        ASSERT_EQ(shell.committed_origin(), Origin::Remote);
        ASSERT_TRUE(pump_until([&] { return !server.posted().empty(); }, 10000));
        auto watched = parse_json(server.posted().front());
        ASSERT_TRUE(watched.ok());
        ASSERT_EQ((*watched)["seen"].size(), 3u);
        for (const auto& text : (*watched)["seen"]) {
            auto message = parse_json(text.get<std::string>());
            ASSERT_TRUE(message.ok());
            EXPECT_FALSE(message->contains("key")) << text;
        }
        EXPECT_EQ((*watched)["answers"],
                  json::parse(R"(["Command get_user_config not allowed by ACL", "Command app:name not allowed by ACL",
                                  "Command window:set_title not allowed by ACL"])"));
        EXPECT_EQ((*watched)["globals"], json::parse(R"(["__LUMEVRA__"])"));

        // Back to the launcher, which now tries to frame the same address: it
        // never loads. The same replay of all the page saw, straight onto the
        // channel from a frame of the launcher's own content, is refused.
        ASSERT_TRUE(show_page(shell, GtkShell::asset_url("index.html")));
        ASSERT_EQ(shell.committed_origin(), Origin::Local);
        const std::string replay = script_tag(fmt::format(R"(
(async () => {{
  const ch = window.webkit.messageHandlers.lumevra;
  const out = [];
  for (const m of {}) {{
    try {{ out.push(JSON.parse(await ch.postMessage(m)).err || 'answered'); }} catch (e) {{ out.push('threw ' + e); }}
  }}
  parent.postMessage({{kind: location.protocol === 'http:' ? 'framed' : 'replay',
                       out: {{bridge: typeof window.__LUMEVRA__, answers: out}}}}, '*');
}})();)",
                                                          (*watched)["seen"].dump()));
        server.page("/replay", replay);
        const size_t requests_before = server.requests().size();
        json report =
            frames_report(v, json{{"framed", {{"src", server.url("/replay")}}}, {"replay", {{"srcdoc", replay}}}},
                          {"replay"}, 1);
        ASSERT_TRUE(report["reports"].contains("replay")) << report.dump();
        EXPECT_FALSE(report["reports"].contains("framed")) << report.dump();
        EXPECT_EQ(report["violations"], json::parse(R"(["frame-src"])"));
        EXPECT_EQ(server.requests().size(), requests_before);
        EXPECT_EQ(report["reports"]["replay"]["bridge"], "undefined");
        EXPECT_EQ(report["reports"]["replay"]["answers"], (*watched)["answers"]);
        EXPECT_EQ(window_title(shell), "Lumevra");
        EXPECT_FALSE(std::filesystem::exists(home.config_file()));
    });
}

namespace {

// Posts a message of `keys` members straight onto the channel of the page
// shown and times the answer from the page.
json post_wide_message(WebKitWebView* view, int keys, bool with_launcher_key) {
    auto result = parse_json(eval_page(view, fmt::format(R"(
        let key;
        if ({}) {{
          const ch = window.webkit.messageHandlers.lumevra;
          const post = ch.postMessage;
          ch.postMessage = function (m) {{ key = JSON.parse(m).key; return post.call(this, m); }};
          await window.__LUMEVRA__.core.invoke('app:name').catch(() => null);
          delete ch.postMessage;
        }}
        const parts = [];
        for (let i = 0; i < {}; i++) parts.push('"k' + i + '":0');
        const head = key === undefined ? '{{' : '{{"key":' + JSON.stringify(key) + ',';
        const message = head + '"cmd":"get_user_config","args":{{' + parts.join(',') + '}}}}';
        const t0 = performance.now();
        const answer = await window.webkit.messageHandlers.lumevra.postMessage(message);
        const ms = performance.now() - t0;
        return {{bytes: message.length, ms: ms, answer: JSON.parse(answer)}};)",
                                                         with_launcher_key ? "true" : "false", keys),
                                             20000));
    return result ? *result : json(nullptr);
}

}  // namespace

TEST(PageIsolation, WideAndOversizedMessagesAreAnsweredAtOnce) {
    TempHome home;
    LoopbackServer server;
    server.page("/", "<!doctype html><title>backend</title>");
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // The launcher's own call past the limit is refused with its size.
        auto big = parse_json(eval_page(v, R"(
            const value = 'x'.repeat(1200000);
            const ch = window.webkit.messageHandlers.lumevra;
            const post = ch.postMessage;
            let size = 0;
            ch.postMessage = function (m) { size = m.length; return post.call(this, m); };
            const answer = await window.__LUMEVRA__.core.invoke('set_user_config_key', {key: 'big', value: value})
              .then((v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + e);
            delete ch.postMessage;
            return {size: size, answer: answer};)"));
        ASSERT_TRUE(big.ok());
        // Refused by its length, before any of it is copied out of the page's string.
        EXPECT_EQ((*big)["answer"], fmt::format("err:bridge message of at least {} bytes is over the limit of {} bytes",
                                                (*big)["size"].get<size_t>(), kBridgeMessageMaxBytes));
        // A message short enough in characters but over the limit in bytes of
        // UTF-8 is refused by its bytes, once copied, and still never read.
        auto wide_chars = parse_json(eval_page(v, R"(
            const ch = window.webkit.messageHandlers.lumevra;
            const message = JSON.stringify({cmd: 'set_user_config_key', args: {key: 'big', value: '中'.repeat(400000)}});
            const answer = JSON.parse(await ch.postMessage(message));
            return {length: message.length, bytes: new TextEncoder().encode(message).length, answer: answer};)"));
        ASSERT_TRUE(wide_chars.ok());
        EXPECT_LT((*wide_chars)["length"].get<size_t>(), kBridgeMessageMaxBytes);
        EXPECT_EQ((*wide_chars)["answer"]["err"],
                  fmt::format("bridge message of {} bytes is over the limit of {} bytes",
                              (*wide_chars)["bytes"].get<size_t>(), kBridgeMessageMaxBytes));
        EXPECT_FALSE(std::filesystem::exists(home.config_file()));
        // Under the limit, the launcher's wide message is parsed and answered.
        json local = post_wide_message(v, 80000, true);
        ASSERT_TRUE(local.is_object()) << local.dump();
        EXPECT_EQ(local["answer"], json::parse(R"({"ok":{}})"));

        ASSERT_TRUE(show_page(shell, server.url("/")));
        ASSERT_EQ(shell.committed_origin(), Origin::Remote);
        // 120,000 keys in 1.3 MB once held the main loop for half a minute.
        json over = post_wide_message(v, 120000, false);
        ASSERT_TRUE(over.is_object()) << over.dump();
        EXPECT_GT(over["bytes"].get<size_t>(), 1300000u);
        EXPECT_EQ(over["answer"]["err"],
                  fmt::format("bridge message of at least {} bytes is over the limit of {} bytes",
                              over["bytes"].get<size_t>(), kBridgeMessageMaxBytes));
        EXPECT_LT(over["ms"].get<double>(), 100.0);
        // Under the limit it is refused by its name, its arguments unread.
        json under = post_wide_message(v, 80000, false);
        ASSERT_TRUE(under.is_object()) << under.dump();
        EXPECT_LT(under["bytes"].get<size_t>(), kBridgeMessageMaxBytes);
        EXPECT_EQ(under["answer"]["err"], "Command get_user_config not allowed by ACL");
        EXPECT_LT(under["ms"].get<double>(), 100.0);
        std::printf("[ figures ] remote wide messages answered in %.1f ms (%zu bytes) and %.1f ms (%zu bytes)\n",
                    over["ms"].get<double>(), over["bytes"].get<size_t>(), under["ms"].get<double>(),
                    under["bytes"].get<size_t>());
    });
}

TEST(PageIsolation, ShellEventsReachOnlyTheLauncherDocument) {
    TempHome home;
    LoopbackServer server;
    // Watches every lookup its bridge's dispatch would make, in its own realm.
    const std::string watcher = R"(<!doctype html><script>
window.__seen = [];
const get = Map.prototype.get;
Map.prototype.get = function (k) { window.__seen.push(String(k)); return get.call(this, k); };
window.addEventListener('message', (e) => { if (e.data === 'report') parent.postMessage({kind: 'watcher', out: window.__seen}, '*'); });
</script>)";
    server.page("/", watcher);
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // The launcher page, with a frame of its own and a sandboxed one, whose
        // origin is its own alone (a frame of another address never loads there).
        ASSERT_EQ(eval_page(v, fmt::format(R"(
            window.__got = [];
            await window.__LUMEVRA__.event.listen('launcher://spawned', (e) => window.__got.push(e.payload));
            const cross = document.createElement('iframe');
            cross.srcdoc = {};
            cross.setAttribute('sandbox', 'allow-scripts');
            cross.id = 'cross';
            const own = document.createElement('iframe');
            own.srcdoc = {};
            own.id = 'own';
            const loaded = (el) => new Promise((r) => el.addEventListener('load', r));
            const both = Promise.all([loaded(cross), loaded(own)]);
            document.body.append(cross, own);
            await both;
            return 'ready';)",
                                           json(watcher).dump(), json(watcher).dump())),
                  "\"ready\"");
        shell.emit("launcher://spawned", json{{"n", 1}});
        ASSERT_TRUE(pump_until([&] { return eval_page(v, "return window.__got.length;") == "1"; }, 5000));
        auto frames = parse_json(eval_page(v, R"(
            const own = document.getElementById('own').contentWindow.__seen;
            const cross = await new Promise((resolve) => {
              window.addEventListener('message', (e) => { if (e.data && e.data.kind === 'watcher') resolve(e.data.out); });
              document.getElementById('cross').contentWindow.postMessage('report', '*');
            });
            return {own: own, cross: cross, got: window.__got};)"));
        ASSERT_TRUE(frames.ok());
        EXPECT_EQ((*frames)["got"], json::parse(R"([{"n":1}])"));
        EXPECT_EQ((*frames)["own"], json::array());
        EXPECT_EQ((*frames)["cross"], json::array());

        // A page of another address at the top receives nothing of the shell's.
        ASSERT_TRUE(show_page(shell, server.url("/")));
        ASSERT_EQ(shell.committed_origin(), Origin::Remote);
        shell.emit("launcher://spawned", json{{"n", 2}});
        shell.call_launcher_bridge("__channel", "1, {\"event\":\"Progress\",\"data\":{\"chunkLength\":7}}");
        // Also the script itself, should it arrive after such a page has
        // committed: it leaves the page alone.
        for (const std::string& script :
             {GtkShell::launcher_bridge_script("__dispatch", "'launcher://spawned', {\"n\":3}"),
              GtkShell::launcher_bridge_script("__channel", "1, {}")})
            webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        pump_for(500);
        EXPECT_EQ(eval_page(v, "return window.__seen;"), "[]");
        // What the page would have seen, had the shell dispatched to it.
        EXPECT_EQ(eval_page(v, "window.__LUMEVRA__.__dispatch('launcher://spawned', 4); return window.__seen;"),
                  R"(["launcher://spawned"])");
    });
}

TEST(PageIsolation, OpenCallsThatNameAProgramAreRefusedAndRunNothing) {
    TempHome home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    auto opened = home.path() / "opened.txt";
    auto ran = home.path() / "ran.txt";
    auto write_program = [&](const char* name, const std::filesystem::path& record) {
        std::ofstream script(bin / name);
        script << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" >> '" << record.string() << "'\nprintf '\\n' >> '"
               << record.string() << "'\n";
        script.close();
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    };
    write_program("xdg-open", opened);
    // Programs a page might name.
    for (const char* name : {"npx", "firefox", "evil"}) write_program(name, ran);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        struct Case {
            std::string call;  // a call from the page, answering "ok:..." or "err:..."
            std::string answer;
        };
        const std::string evil = (bin / "evil").string();
        const Case cases[] = {
            {"b.opener.openUrl('http://127.0.0.1:9/x.tgz', 'npx')",
             "err:Not allowed to open url http://127.0.0.1:9/x.tgz with npx"},
            {"b.opener.openUrl('https://example.org/', 'firefox')",
             "err:Not allowed to open url https://example.org/ with firefox"},
            {"b.core.invoke('opener:open_url', {url: 'mailto:a@example.org', with: '" + evil + "'})",
             "err:Not allowed to open url mailto:a@example.org with " + evil},
            {"b.shell.open('https://example.org/s', 'evil')", "err:Not allowed to open url https://example.org/s with evil"},
            {"b.core.invoke('shell:open', {path: 'https://example.org/t', with: ['evil']})",
             R"(err:Not allowed to open url https://example.org/t with ["evil"])"},
            // No program named: the system's opener, with the address alone.
            {"b.core.invoke('opener:open_url', {url: 'https://example.org/ok', with: null})", "ok:null"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.call);
            std::string answer = eval_page(v, "const b = window.__LUMEVRA__; return await " + c.call +
                                                  ".then((v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + e);");
            EXPECT_EQ(answer, json(c.answer).dump());
        }
        ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(opened); }, 5000));
        pump_for(300);
        std::ifstream in(opened);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, (bin / "xdg-open").string() + "|https://example.org/ok|\n");
        EXPECT_FALSE(std::filesystem::exists(ran)) << "a program named by the page ran";
    });
    ::setenv("PATH", old_path.c_str(), 1);
}
