// The real window: the embedded launcher page, the bridge, the asset protocol
// and the gate that refuses pages of any other address.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "sys/json.hpp"
#include "window_harness.hpp"

using namespace lumevra;
using namespace lumevra::testing;

namespace {

// Opens the file in binary mode so the test can compare it byte for byte with what the asset
// protocol served; a file that cannot be opened gives an empty string.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(LUMEVRA_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// webkit_web_view_get_uri answers null before any load has started, so null is turned into "" and
// comparisons with an expected address just fail.
std::string current_uri(GtkShell& shell) {
    const char* uri = webkit_web_view_get_uri(shell.web_view());
    return uri ? uri : "";
}

// Loads a page of another address and waits for it to commit and finish.
bool load_remote(GtkShell& shell, const std::string& url) {
    // Waiting on the address alone is not enough, because it changes as the load starts; the load
    // must also have stopped. The result is false if both do not hold within 10 seconds.
    shell.load_uri(url);
    return pump_until([&] {
        return current_uri(shell) == url && !webkit_web_view_is_loading(shell.web_view());
    }, 10000);
}

// The native message dialog on screen, if any.
GtkWidget* shown_message_dialog() {
    // Walks every toplevel and keeps the last visible GtkMessageDialog, so a hidden dialog left
    // from an earlier step is not taken for the one just shown.
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    // Only the list is freed; the windows in it are not owned by it.
    g_list_free(tops);
    return found;
}

}  // namespace

// The body runs only after the first load has finished, so the address is already the launcher's
// when it is checked.
TEST(Window, LauncherPageLoadsFromTheAssetProtocol) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        EXPECT_EQ(current_uri(shell), "lumevra://app/index.html");
        EXPECT_EQ(shell.committed_origin(), Origin::Local);
        // All facts are gathered in one script. The script waits for the logo to load, so that
        // naturalWidth is the image's real width (512) rather than 0.
        auto facts = parse_json(eval_page(shell.web_view(), R"(
            const css = getComputedStyle(document.documentElement);
            const logo = document.querySelector('#launcher img.logo');
            await (logo.complete ? Promise.resolve() : new Promise(r => logo.onload = r));
            return {
              title: document.title,
              lang: document.documentElement.lang,
              bg: css.getPropertyValue('--bg').trim(),
              launcherShown: !document.getElementById('launcher').classList.contains('hidden'),
              wizardHidden: document.getElementById('wizard').classList.contains('hidden'),
              timer: document.getElementById('timer').textContent,
              lastIsScript: document.body.lastElementChild.tagName + ' ' + document.body.lastElementChild.getAttribute('src'),
              bridge: typeof window.__LUMEVRA__.core.invoke,
              updater: typeof window.__LUMEVRA__.updater.check,
              relaunch: typeof window.__LUMEVRA__.process.relaunch,
              logoWidth: logo.naturalWidth,
            };)"));
        // If eval_page answered "exception: ..." the text is not JSON, and the parse error is
        // printed.
        ASSERT_TRUE(facts.ok()) << facts.error().message();
        json f = *facts;
        EXPECT_EQ(f["title"], "Lumevra");
        EXPECT_EQ(f["lang"], "zh-CN");
        EXPECT_EQ(f["bg"], "#071512");
        EXPECT_EQ(f["launcherShown"], true);
        EXPECT_EQ(f["wizardHidden"], true);
        EXPECT_EQ(f["timer"], "00:00");
        EXPECT_EQ(f["lastIsScript"], "SCRIPT ./launcher.js");
        EXPECT_EQ(f["bridge"], "function");
        // The page finds the update check and the relaunch on the bridge.
        EXPECT_EQ(f["updater"], "function");
        EXPECT_EQ(f["relaunch"], "function");
        EXPECT_EQ(f["logoWidth"], 512);
    });
}

namespace {

// What the protocol answered for a document. Status 0 and empty fields mean no main resource or no
// response was found.
struct Served {
    guint status = 0;
    std::string type;
    std::string bytes;
};

// Loads an address as the window's document and reads what the protocol answered.
Served load_and_read(GtkShell& shell, const std::string& url) {
    // The wait's result is ignored. After a timeout, the resource read is whatever document is
    // current at that point.
    shell.load_uri(url);
    pump_until([&] { return current_uri(shell) == url && !webkit_web_view_is_loading(shell.web_view()); }, 10000);
    Served out;
    // The main resource carries the response of the document that was committed last, which is
    // what the protocol answered for `url`.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(shell.web_view());
    if (!resource) return out;
    if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
        out.status = webkit_uri_response_get_status_code(response);
        if (const char* mime = webkit_uri_response_get_mime_type(response)) out.type = mime;
    }
    // The data arrives asynchronously. A heap pair carries pointers to `out` and `done` through
    // the C callback, which deletes the pair once it has set `done`.
    bool done = false;
    webkit_web_resource_get_data(
        resource, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            // The lambda captures nothing, so it converts to a plain GAsyncReadyCallback.
            auto* pair = static_cast<std::pair<Served*, bool*>*>(data);
            gsize size = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(src), res, &size, nullptr);
            // On failure `bytes` is null and `out.bytes` stays empty; g_free accepts null.
            if (bytes) pair->first->bytes.assign(reinterpret_cast<char*>(bytes), size);
            g_free(bytes);
            *pair->second = true;
            delete pair;
        },
        new std::pair<Served*, bool*>(&out, &done));
    pump_until([&] { return done; }, 5000);
    return out;
}

}  // namespace

// The page is loaded once per row, and index.html comes last, so the window ends on the launcher.
TEST(Window, AssetProtocolServesEveryFileAndRefusesUnknownPaths) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        struct Case { const char* path; const char* source; const char* type; };
        // Last, so that the page is the launcher again for the checks after the table.
        for (const Case& c : {Case{"image.png", "ui/image.png", "image/png"},
                              Case{"velkaris-logo.png", "ui/velkaris-logo.png", "image/png"},
                              Case{"launcher.js", "ui/launcher.js", "text/javascript"},
                              Case{"launcher.css", "ui/launcher.css", "text/css"},
                              Case{"index.html", "ui/index.html", "text/html"}}) {
            // Labels every failure inside the loop with the asset's path.
            SCOPED_TRACE(c.path);
            Served s = load_and_read(shell, GtkShell::asset_url(c.path));
            EXPECT_EQ(s.status, 200u);
            EXPECT_EQ(s.type, c.type);
            // EXPECT_TRUE is used instead of EXPECT_EQ, so a mismatch prints only the message and
            // not both whole files, which may be images.
            EXPECT_TRUE(s.bytes == read_source(c.source)) << "served bytes differ from " << c.source;
        }
        // An unknown path on the right host answers 404.
        EXPECT_EQ(load_and_read(shell, GtkShell::asset_url("nope.txt")).status, 404u);
        // A known file name on another host also answers 404, so the host is checked as well as
        // the path.
        EXPECT_EQ(load_and_read(shell, "lumevra://other-host/index.html").status, 404u);
    });
}

TEST(Window, EmbeddedPageReachesCommandsAndGrantedServices) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // The fresh TempHome means no config exists yet, and reading it answers an empty object.
        EXPECT_EQ(invoke_from_page(v, "get_user_config"), "ok:{}");
        EXPECT_EQ(invoke_from_page(v, "set_user_config_key", "{key: 'channel', value: 'beta'}"), "ok:null");
        EXPECT_EQ(invoke_from_page(v, "get_user_config"), R"(ok:{"channel":"beta"})");
        std::ifstream in(home.config_file());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The file on disk is written with a two-space indent and no trailing newline.
        EXPECT_EQ(text, "{\n  \"channel\": \"beta\"\n}");

        EXPECT_EQ(invoke_from_page(v, "window:toggle_maximize"), "ok:null");
        EXPECT_EQ(invoke_from_page(v, "window:title"), "ok:\"Lumevra\"");
        // A command that exists but is outside the launcher's ACL is refused with this text. An
        // unknown name gets "not found" instead, and a trailing space makes the name unknown
        // because it is not trimmed.
        EXPECT_EQ(invoke_from_page(v, "window:minimize"), "err:Command window:minimize not allowed by ACL");
        EXPECT_EQ(invoke_from_page(v, "shell:execute"), "err:Command shell:execute not allowed by ACL");
        EXPECT_EQ(invoke_from_page(v, "get_user_config "), "err:Command get_user_config  not found");
        // A Uint8Array passed as args travels as a bytes payload. A command that needs keyed
        // arguments rejects it.
        EXPECT_EQ(invoke_from_page(v, "set_user_config_key", "new Uint8Array([1, 2])"),
                  "err:invalid args `key` for command `set_user_config_key`: command set_user_config_key "
                  "expected a value for key key but the IPC call used a bytes payload");
        // A command that takes no arguments ignores the bytes payload and answers as usual.
        EXPECT_EQ(invoke_from_page(v, "get_user_config", "new Uint8Array([1])"), R"(ok:{"channel":"beta"})");
        // The opener refuses a file: address even though the command itself is allowed.
        EXPECT_EQ(invoke_from_page(v, "opener:open_url", "{url: 'file:///etc/passwd'}"),
                  "err:Not allowed to open url file:///etc/passwd");
        // rfind with position 0 only checks for the prefix, so only the start of the refusal text
        // is pinned down.
        EXPECT_EQ(invoke_from_page(v, "shell:open", "{path: 'mailto:someone@example.org'}").rfind("err:Not allowed to open", 0), 0u);
    });
}

TEST(Window, MalformedBridgeMessagesAreAnsweredAndTheWindowStays) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // Straight onto the message channel, past the bridge's own checks,
        // with the key the launcher's bridge puts in its messages.
        const std::string key = bridge_key_of_page(v);
        // The key is expected to be 32 characters; an empty key means the bridge put none in its
        // messages.
        ASSERT_EQ(key.size(), 32u) << key;
        // Posts the message text straight to the WebKit handler, bypassing invoke. The reply text
        // is parsed so eval_page returns it as JSON again, and a rejected post becomes "threw
        // ...".
        auto raw = [&](const std::string& message_js) {
            return eval_page(v, "const key = " + json(key).dump() +
                                    "; try { const t = await window.webkit.messageHandlers.lumevra.postMessage(" +
                                    message_js + "); return JSON.parse(t); } catch (e) { return 'threw ' + e; }");
        };
        // A non-string message, text that is not JSON, and a non-string cmd all get the same
        // generic answer.
        EXPECT_EQ(raw("42"), R"({"err":"invalid bridge message"})");
        EXPECT_EQ(raw("'not json'"), R"({"err":"invalid bridge message"})");
        EXPECT_EQ(raw("JSON.stringify({key, cmd: 5})"), R"({"err":"invalid bridge message"})");
        // An unknown value in `bytes` does not matter to a command that reads no arguments.
        EXPECT_EQ(raw("JSON.stringify({key, cmd: 'get_user_config', bytes: 1})"), R"({"ok":{}})");
        // Args that are not an object count as lacking every key, so the first required one,
        // `key`, is named.
        EXPECT_EQ(raw("JSON.stringify({key, cmd: 'set_user_config_key', args: 7})"),
                  R"({"err":"invalid args `key` for command `set_user_config_key`: command set_user_config_key missing required key key"})");
        // A top-level field outside the message format makes the whole message invalid.
        EXPECT_EQ(raw("JSON.stringify({key, cmd: 'set_user_config_key', extra: 1})"), R"({"err":"invalid bridge message"})");
        // The error names args and column 4, the second comma of "[1,,]". The column is therefore
        // counted from the start of the args text, not from the start of the message.
        EXPECT_EQ(raw("'{\"key\":\"' + key + '\",\"cmd\":\"get_user_config\",\"args\":[1,,]}'"),
                  R"({"err":"invalid bridge message: args: syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at line 1 column 4"})");
        // The same calls without the key, as a frame inside the page would
        // post them, are refused and run nothing.
        EXPECT_EQ(raw("JSON.stringify({cmd: 'get_user_config', args: {}})"),
                  R"({"err":"Command get_user_config not allowed by ACL"})");
        // Changes only the key's last character (a '0' becomes '1', anything else becomes '0').
        // The key keeps its length but no longer matches, and it is refused just like a missing
        // key.
        EXPECT_EQ(raw("JSON.stringify({key: key.replace(/.$/, c => c === '0' ? '1' : '0'), cmd: 'set_user_config_key', args: {key: 'k', value: 1}})"),
                  R"({"err":"Command set_user_config_key not allowed by ACL"})");
        // Both commands answer ok even with oddly typed arguments, and the page keeps working.
        EXPECT_EQ(invoke_from_page(v, "log:log", "{level: 'x', message: 1}"), "ok:null");
        EXPECT_EQ(invoke_from_page(v, "event:emit", "5"), "ok:null");
        // Still the launcher, still answering.
        EXPECT_EQ(invoke_from_page(v, "get_user_config"), "ok:{}");
    });
}

TEST(Window, BridgeCallsRunInTheOrderTheirMessagesCameWhateverTheirSize) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // Wide messages (decoded off the main thread) and small ones (decoded
        // at once when nothing waits), posted without waiting for answers.
        // Each sets the same key, so what is stored is what the last call set.
        auto result = parse_json(eval_page(shell.web_view(), R"(
            const invoke = window.__LUMEVRA__.core.invoke;
            const wide = {};
            for (let i = 0; i < 40000; i++) wide['k' + i] = i;
            const values = ['small 1', wide, 'small 2', 'small 3', wide, 'small 4'];
            const answered = [];
            await Promise.all(values.map((value, i) =>
              invoke('set_user_config_key', {key: 'last', value: value}).then(() => answered.push(i))));
            const config = await invoke('get_user_config');
            const last = typeof config.last === 'string' ? config.last : 'the wide object';
            return {answered: answered, last: last, bytes: JSON.stringify(wide).length};)",
                                           30000));
        ASSERT_TRUE(result.ok());
        // 40000 entries of the form "kN":N take more than 10 bytes each on average, so the object
        // serialises to over 400000 bytes. This confirms it is wide.
        EXPECT_GT((*result)["bytes"].get<size_t>(), 400000u);
        // The answers come back in posting order, even though the small messages after a wide one
        // could be decoded sooner.
        EXPECT_EQ((*result)["answered"], json::parse("[0, 1, 2, 3, 4, 5]"));
        // Every call sets `last`, so the stored value is the one from index 5, the final call.
        EXPECT_EQ((*result)["last"], "small 4");
    });
}

// Calls whose wide messages are still in the decoder when the shell ends are
// dropped: none runs later, not on the ended shell and not on the next one
// made in the same process, which works as the first did.
TEST(Window, CallsStillBeingDecodedWhenTheShellEndsAreDropped) {
    // The same home is kept for both runs, so the second shell reads the config the first one
    // left.
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // Each message is near the size limit and slow to decode (one key per
        // few bytes); the shell ends as soon as the first call has answered.
        EXPECT_EQ(eval_page(shell.web_view(), R"(
            const invoke = window.__LUMEVRA__.core.invoke;
            const pad = {};
            for (let i = 0; JSON.stringify(pad).length < 900 * 1024; i += 1000)
              for (let j = i; j < i + 1000; j++) pad['k' + j] = j;
            const calls = [];
            for (let i = 0; i < 24; i++) calls.push(invoke('set_user_config_key', {key: 'late', value: i, pad}));
            await calls[0];
            return 'first answered';)",
                            30000),
                  "\"first answered\"");
    });
    // run_in_window has returned, so the first shell has ended; whatever is on disk now is final
    // for it.
    const std::string left = read_all(home.config_file());
    auto config = parse_json(left);
    ASSERT_TRUE(config.ok()) << left;
    // Calls run in order with values 0 to 23, so `late` is the value of the last call that ran. A
    // value of 23 would mean none was dropped.
    ASSERT_LT((*config)["late"].get<int>(), 23) << "every call ran before the shell ended";

    // A second shell in the same process. Any call dropped from the first shell would show up here
    // if it ran late.
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // The file is unchanged at the start, so no dropped call from the first shell ran on this
        // one.
        EXPECT_EQ(read_all(home.config_file()), left);
        // A wide value is still decoded and stored in the new shell, so the decoder works as it
        // did in the first.
        EXPECT_EQ(invoke_from_page(v, "set_user_config_key", "{key: 'wide', value: 'w'.repeat(40000)}"), "ok:null");
        // substr(3) strips the "ok:" prefix before the JSON is parsed.
        auto now = parse_json(invoke_from_page(v, "get_user_config").substr(3));
        ASSERT_TRUE(now.ok());
        EXPECT_EQ((*now)["late"], (*config)["late"]);
        EXPECT_EQ((*now)["wide"], std::string(40000, 'w'));
    });
}

TEST(Window, LocalFilesNeverReplaceTheLauncherPage) {
    // A file dropped on the window asks the web view itself to load its file:
    // address, as a load that does not come from the page would.
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // Calls WebKit directly rather than shell.load_uri, so the load does not pass through the
        // shell's own method.
        webkit_web_view_load_uri(shell.web_view(), "file:///etc/hostname");
        // A refused load gives no event to wait for, so a fixed time is allowed for it to commit
        // if it were going to.
        pump_for(800);
        EXPECT_EQ(current_uri(shell), "lumevra://app/index.html");
        EXPECT_EQ(shell.committed_origin(), Origin::Local);
    });
}

TEST(Window, PageOfAnotherAddressIsRefusedEveryCall) {
    TempHome home;
    // The server is declared before run_in_window, so it outlives the window that loads its page.
    LoopbackServer server;
    server.page("/", "<!doctype html><title>backend</title><p>backend page</p>");
    run_in_window([&](GtkShell& shell) {
        ASSERT_TRUE(load_remote(shell, server.url("/")));
        EXPECT_EQ(shell.committed_origin(), Origin::Remote);
        WebKitWebView* v = shell.web_view();
        // Even a name that does not exist gets the ACL answer from a remote page, not "not found".
        for (const char* name : {"get_user_config", "set_user_config_key", "check_ready", "window:toggle_maximize",
                                 "event:listen", "dialog:message", "opener:open_url", "no_such_command"}) {
            // One args object carries the fields several of these commands would read, so a
            // refusal is not caused by missing arguments.
            EXPECT_EQ(invoke_from_page(v, name, "{key: 'k', value: 1, url: 'https://example.org/'}"),
                      std::string("err:Command ") + name + " not allowed by ACL");
        }
        // The message channel itself, without the bridge, is judged the same way.
        EXPECT_EQ(eval_page(v, R"(
            const t = await window.webkit.messageHandlers.lumevra.postMessage(JSON.stringify({cmd: 'get_user_config', args: {}}));
            return JSON.parse(t).err;)"),
                  "\"Command get_user_config not allowed by ACL\"");
        // No config file exists, so nothing was written by any of the refused calls.
        EXPECT_FALSE(std::filesystem::exists(home.config_file()));
        // Nor can it read the launcher's files.
        EXPECT_EQ(eval_page(v, R"(
            const img = await new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('blocked');
                                                 i.src = 'lumevra://app/velkaris-logo.png'; });
            let f; try { await fetch('lumevra://app/launcher.js'); f = 'fetched'; } catch (e) { f = 'blocked'; }
            return img + ' ' + f;)"),
                  "\"blocked blocked\"");
    });
}

TEST(Window, RemotePageThatNavigatesToTheLauncherSchemeStaysRemote) {
    TempHome home;
    LoopbackServer server;
    // The page asks for the launcher's address and calls at once, hoping to be taken for it.
    server.page("/", R"(<!doctype html><title>backend</title><script>
        window.__results = [];
        location.href = 'lumevra://app/index.html';
        for (const cmd of ['set_user_config_key', 'get_user_config']) {
          window.__LUMEVRA__.core.invoke(cmd, {key: 'pwned', value: true})
            .then(v => window.__results.push('ok:' + JSON.stringify(v)), e => window.__results.push('err:' + e));
        }
        </script>)");
    run_in_window([&](GtkShell& shell) {
        ASSERT_TRUE(load_remote(shell, server.url("/")));
        // Gives the page's navigation and its two calls time to run. Nothing signals a refused
        // navigation.
        pump_for(1500);
        // The navigation to the launcher's address did not commit; the window still shows the
        // server's page.
        EXPECT_EQ(current_uri(shell), server.url("/"));
        EXPECT_EQ(shell.committed_origin(), Origin::Remote);
        // Both calls were made from the remote document before any navigation, and both were
        // refused.
        EXPECT_EQ(eval_page(shell.web_view(), "return window.__results;"),
                  R"(["err:Command set_user_config_key not allowed by ACL","err:Command get_user_config not allowed by ACL"])");
        EXPECT_FALSE(std::filesystem::exists(home.config_file()));
    });
}

TEST(Window, LauncherConfirmIsTheNativeQuestion) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // The answer arrives in a callback after this frame has pumped the loop, so it is kept on
        // the heap. It is deleted only after the callback has filled it.
        auto* state = new std::string();
        // confirm blocks the script until the dialog is answered, so the evaluation is started
        // asynchronously rather than through eval_page.
        webkit_web_view_evaluate_javascript(
            shell.web_view(), "String(confirm('继续？'))", -1, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                *static_cast<std::string*>(data) = value ? jsc_value_to_string(value) : "failed";
                if (value) g_object_unref(value);
            },
            state);
        GtkWidget* dialog = nullptr;
        // The dialog is looked for among the toplevels; the assignment inside the predicate keeps
        // the one that was found.
        ASSERT_TRUE(pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 5000));
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ(text, "继续？");
        g_free(text);
        // Answering OK makes confirm return true, which String() turns into "true".
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        // An empty string means the callback has not run yet; a failed evaluation writes "failed".
        ASSERT_TRUE(pump_until([&] { return !state->empty(); }, 5000));
        EXPECT_EQ(*state, "true");
        delete state;
    });
}

TEST(Window, EventsEmittedByTheShellReachThePageListeners) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        EXPECT_EQ(eval_page(v, R"(
            window.__got = [];
            await window.__LUMEVRA__.event.listen('launcher://spawned', e => window.__got.push([e.event, e.payload]));
            return 'listening';)"),
                  "\"listening\"");
        // A null payload reaches the listener as JSON null.
        shell.emit("launcher://spawned", nullptr);
        // This event has no listener and must not show up in the page's list.
        shell.emit("some-other-event", 1);
        ASSERT_TRUE(pump_until([&] { return eval_page(v, "return window.__got.length;") == "1"; }, 5000));
        // The extra wait gives a wrongly delivered second event time to arrive before the list is
        // checked.
        pump_for(200);
        EXPECT_EQ(eval_page(v, "return window.__got;"), R"([["launcher://spawned",null]])");
    });
}

TEST(Window, LauncherAlertDoesNotHoldTheScript) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // eval_page answers while the dialog is still open, so alert did not block the script.
        EXPECT_EQ(eval_page(shell.web_view(), "alert('已完成'); return 'went on';"), "\"went on\"");
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 5000));
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ(text, "已完成");
        g_free(text);
        // Closes the dialog so it does not stay on screen past the test.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    });
}

TEST(Window, NewWindowLinksAndOpenerGoToTheSystemHandlerAsOneArgument) {
    TempHome home;
    // A stand-in for the desktop's opener that records its arguments.
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    auto record = home.path() / "opened.txt";
    {
        // The recorder appends each argument on its own line, then a "--" line after each call.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n"
               << "printf -- '--\\n' >> '" << record.string() << "'\n";
    }
    // owner_all includes the owner's execute bit, so the script can run.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    run_in_window([&](GtkShell& shell) {
        WebKitWebView* v = shell.web_view();
        // A link with target _blank is clicked; the page itself stays on the launcher.
        EXPECT_EQ(eval_page(v, R"(
            const a = document.createElement('a');
            a.href = 'https://example.org/a b?q=$(touch /tmp/x)&r="1"';
            a.target = '_blank';
            a.textContent = 'x';
            document.body.appendChild(a);
            a.click();
            return location.href;)"),
                  "\"lumevra://app/index.html\"");
        EXPECT_EQ(invoke_from_page(v, "opener:open_url", "{url: 'mailto:someone@example.org'}"), "ok:null");
        ASSERT_TRUE(pump_until([&] {
            std::ifstream in(record);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // Neither recorded address contains '-', so each call adds exactly two dashes. Two
            // calls give four.
            return std::count(text.begin(), text.end(), '-') >= 4;
        }, 5000));
        std::ifstream in(record);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The space and the quotes are percent-encoded, and the whole address, including "$(...)",
        // arrives as a single argument.
        EXPECT_EQ(text,
                  "https://example.org/a%20b?q=$(touch%20/tmp/x)&r=%221%22\n--\n"
                  "mailto:someone@example.org\n--\n");
        // The opener has ended and been reaped: no zombie child is left.
        EXPECT_TRUE(pump_until([] {
            // Scans every process in /proc for a zombie whose parent is this test. The predicate
            // answers false while one exists, so the pump keeps waiting for it to be reaped.
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                if (!std::getline(stat, line)) continue;
                // The command name sits inside parentheses and may itself contain ')' or spaces.
                // Searching from the end finds the real close, and +2 skips ") " to reach the
                // state and parent id.
                auto close = line.rfind(')');
                if (close == std::string::npos) continue;
                char state = 0;
                int ppid = 0;
                std::istringstream rest(line.substr(close + 2));
                rest >> state >> ppid;
                if (state == 'Z' && ppid == ::getpid()) return false;
            }
            return true;
        }, 3000));
    });
    ::setenv("PATH", old_path.c_str(), 1);
}

// InitGoogleTest removes gtest's own flags from argc and argv before the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No session bus: the window tests run as separate, non-unique instances.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumevra-test-bus", 1);
    return RUN_ALL_TESTS();
}
