// The updater side by side with the standard tools, in one run:
//  - verifying a signed package (our minisign verification over OpenSSL, as
//    the updater runs it on a downloaded package) against `minisign -V` on
//    the same file;
//  - downloading the package from a loopback server through the launcher
//    page's bridge, with its progress events reaching the page, against
//    `curl -o` of the same address.
// Rounds alternate the two sides; figures are medians.
//
//   bench_updater [size_mb] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_support.hpp"
#include "../tests/fixtures/minisign_tool.hpp"
#include "../tests/fixtures/update_packages.hpp"
#include "../tests/fixtures/update_server.hpp"
#include "app/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "sys/http.hpp"
#include "sys/process.hpp"
#include "sys/signature.hpp"

using namespace lumevra;
namespace fx = lumevra::fixtures;
using namespace bench;

namespace {

double thread_cpu_ms() { return cpu_ms(RUSAGE_THREAD); }
double children_cpu_ms() { return cpu_ms(RUSAGE_CHILDREN); }

// Runs an async function body in the page and waits for its JSON result.
std::string eval_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        std::string result;
    } st;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
            if (v) {
                char* t = jsc_value_to_json(v, 0);
                s->result = t ? t : "null";
                g_free(t);
                g_object_unref(v);
            } else {
                s->result = std::string("exception: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            s->done = true;
        },
        &st);
    while (!st.done) g_main_context_iteration(nullptr, TRUE);
    return st.result;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    http_global_init();
    char tmpl[] = "/tmp/lumevra-bench-updater-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench-bus", 1);

    // The package (a program of this machine, padded with random bytes to
    // the size asked for), its signature and its key.
    std::string bytes = fx::program_package(size_mb << 20, 42, BENCH_PROGRAM);
    const auto pkg_path = dir / "package";
    fx::write_whole(pkg_path, bytes);
    auto key = fx::make_minisign_key(dir, "bench");
    const std::string sig_text = fx::minisign_sign(key, pkg_path, "lumevra 0.9.39");
    fx::write_whole(dir / "package.minisig", sig_text);
    auto package = std::make_shared<const std::string>(std::move(bytes));

    // Verification: wall time, and processor time (this thread's, or the
    // reaped child's), which the machine's other work disturbs less.
    std::vector<double> ours_v, minisign_v, ours_cpu, minisign_cpu;
    for (int r = 0; r < rounds + 1; ++r) {
        double cpu0 = thread_cpu_ms();
        auto t = Clock::now();
        auto pub = parse_minisign_public_key(key.pub_base64());
        auto sig = parse_minisign_signature(base64_encode(sig_text));
        Status ok = pub && sig ? verify_minisign_file(*pub, *sig, pkg_path) : Status(Error("parse"));
        double ours = ms_since(t);
        double ours_c = thread_cpu_ms() - cpu0;
        if (!ok) {
            std::fprintf(stderr, "verification failed: %s\n", ok.error().message().c_str());
            return 1;
        }
        double child0 = children_cpu_ms();
        t = Clock::now();
        auto out = run_to_completion({.program = MINISIGN,
                                      .args = {"-V", "-q", "-p", key.pub.string(), "-m", pkg_path.string(), "-x",
                                               (dir / "package.minisig").string()},
                                      .stdout_mode = Stdio::Null});
        double theirs = ms_since(t);
        double theirs_c = children_cpu_ms() - child0;
        if (!out || !out->status.success()) {
            std::fprintf(stderr, "minisign -V failed\n");
            return 1;
        }
        if (r == 0) continue;  // warm-up: both read the file from the cache afterwards
        ours_v.push_back(ours);
        minisign_v.push_back(theirs);
        ours_cpu.push_back(ours_c);
        minisign_cpu.push_back(theirs_c);
    }
    std::printf("package_mb=%zu\nrounds=%d\n", size_mb, rounds);
    std::printf("verify_ours_median_ms=%.1f\nverify_minisign_median_ms=%.1f\nverify_ratio=%.3f\n", median(ours_v),
                median(minisign_v), median(ours_v) / median(minisign_v));
    std::printf("verify_ours_cpu_median_ms=%.1f\nverify_minisign_cpu_median_ms=%.1f\nverify_cpu_ratio=%.3f\n",
                median(ours_cpu), median(minisign_cpu), median(ours_cpu) / median(minisign_cpu));

    // Download through the page.
    fx::UpdateServer server;
    server.set("/latest.json",
               fx::Canned::ok(json{{"version", "0.9.39"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", server.url("/pkg")}, {"signature", base64_encode(sig_text)}}}}}}
                                  .dump()));
    server.set("/pkg", fx::Canned::bytes(package));
    const auto target = dir / "install" / "lumevra";
    std::filesystem::create_directories(target.parent_path());
    fx::write_whole(target, "installed");

    static char arg0[] = "lumevra";
    static char* args[] = {arg0, nullptr};
    GtkShell shell(1, args);
    App app(shell);
    register_commands(app.dispatcher());
    auto context = build_app_context(embedded_assets());
    if (!context) return 1;
    context->updater.endpoints = {server.url("/latest.json")};
    context->updater.pubkey = key.pub_base64();
    shell.set_install_target(target);
    // No start-up hook: no server starts (and no port is cleared), so the
    // launcher page stays on its first screen and its own gate never runs.
    AppHandlers handlers = app_handlers(app);
    handlers.setup = nullptr;
    if (!shell.build(*context, std::move(handlers), app)) return 1;

    std::vector<double> page_dl, page_total, curl_dl;
    long events = 0;
    int status = 0;
    shell.on_first_load_finished([&] {
        g_idle_add(
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&] {
                for (int r = 0; r < rounds + 1; ++r) {
                    std::string result = eval_js(shell.web_view(), R"(
                        const u = await window.__LUMEVRA__.updater.check();
                        let n = 0, finished = 0;
                        const t0 = performance.now();
                        await u.download((e) => { n++; if (e.event === 'Finished') finished = performance.now(); });
                        return { download: finished - t0, total: performance.now() - t0, events: n };)");
                    auto parsed = parse_json(result);
                    if (!parsed || !parsed->is_object()) {
                        std::fprintf(stderr, "page download failed: %s\n", result.c_str());
                        status = 1;
                        break;
                    }
                    auto t = Clock::now();
                    auto out = run_to_completion({.program = "curl",
                                                  .args = {"-s", "-o", (dir / "install" / "curl.out").string(),
                                                           server.url("/pkg")}});
                    double curl = ms_since(t);
                    if (!out || !out->status.success()) {
                        std::fprintf(stderr, "curl failed\n");
                        status = 1;
                        break;
                    }
                    std::filesystem::remove(dir / "install" / "curl.out");
                    if (r == 0) continue;
                    page_dl.push_back((*parsed)["download"].get<double>());
                    page_total.push_back((*parsed)["total"].get<double>());
                    events = (*parsed)["events"].get<long>();
                    curl_dl.push_back(curl);
                }
                shell.request_exit(0);
            }));
    });
    shell.run_loop();
    if (status != 0 || page_dl.empty()) return 1;
    std::printf("download_page_median_ms=%.1f\ndownload_curl_median_ms=%.1f\ndownload_ratio=%.3f\n"
                "download_and_verify_page_median_ms=%.1f\nprogress_events_per_download=%ld\n",
                median(page_dl), median(curl_dl), median(page_dl) / median(curl_dl), median(page_total), events);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
