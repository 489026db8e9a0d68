// What one bridge message far over the size limit costs the window process:
// the launcher page posts a string of SIZE MiB straight onto the message
// channel, and the window refuses it. Measured: the answer's time as the page
// sees it, the longest the window's main loop went without running a 1 ms
// timer meanwhile, and how far the window process's resident memory rose
// above what it held before (its peak, reset just before the post). The
// page's own process, which builds the string, is not counted.
//
// usage: bench_bridge_oversized [MiB]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_support.hpp"
#include "bench_window.hpp"
#include "sys/json.hpp"

using namespace lumevra;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

struct Run {
    GtkShell* shell;
    int mib;
    bool measuring = false;
    bench::Clock::time_point last_tick;
    double longest_gap_ms = 0;
    long rss_before_kib = 0;
    long peak_kib = 0;
    std::string result;
};

gboolean on_tick(gpointer data) {
    auto* run = static_cast<Run*>(data);
    auto now = bench::Clock::now();
    if (run->measuring)
        run->longest_gap_ms =
            std::max(run->longest_gap_ms, std::chrono::duration<double, std::milli>(now - run->last_tick).count());
    run->last_tick = now;
    return G_SOURCE_CONTINUE;
}

void on_done(GObject* src, GAsyncResult* res, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->measuring = false;
    run->peak_kib = status_kib("VmHWM");
    run->result = bench::js_result(src, res);
    run->shell->request_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::max(2, std::atoi(argv[1])) : 256;
    bench::BenchHome home;
    static char arg0[] = "lumevra";
    static char* args[] = {arg0, nullptr};
    GtkShell shell(1, args);
    App app(shell);
    if (!bench::build_window(shell, app)) return 1;
    Run run{&shell, mib};
    shell.on_first_load_finished([&] {
        g_timeout_add(1, on_tick, &run);
        // The page builds its string first; the window's measures start with the post.
        std::string body = R"(
            const s = '{"cmd":"get_user_config","args":{"v":"' + 'x'.repeat(mib * 1048576) + '"}}';
            await new Promise((r) => setTimeout(r, 50));
            await window.__LUMEVRA__.core.invoke('app:name');
            const t0 = performance.now();
            const answer = await window.webkit.messageHandlers.lumevra.postMessage(s);
            return {ms: performance.now() - t0, bytes: s.length, answer: JSON.parse(answer)};)";
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "mib", g_variant_new_int32(run.mib));
        run.rss_before_kib = status_kib("VmRSS");
        // Resets the process's peak resident size to what it holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        run.last_tick = bench::Clock::now();
        run.measuring = true;
        webkit_web_view_call_async_javascript_function(shell.web_view(), body.c_str(), -1, g_variant_builder_end(&b),
                                                       nullptr, nullptr, nullptr, on_done, &run);
    });
    shell.run_loop();
    auto r = parse_json(run.result);
    if (!r || !r->is_object() || !(*r)["answer"].contains("err")) {
        std::fprintf(stderr, "no refusal: %s\n", run.result.substr(0, 300).c_str());
        return 1;
    }
    std::printf("message_bytes=%zu\nanswer=%s\nanswered_in_ms=%.1f\nmain_loop_longest_gap_ms=%.1f\n"
                "window_rss_before_mib=%.0f\nwindow_rss_rise_mib=%.0f\n",
                (*r)["bytes"].get<size_t>(), (*r)["answer"]["err"].get<std::string>().c_str(),
                (*r)["ms"].get<double>(), run.longest_gap_ms, run.rss_before_kib / 1024.0,
                (run.peak_kib - run.rss_before_kib) / 1024.0);
    return 0;
}
