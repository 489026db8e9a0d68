// Round trip of a synchronous command (get_user_config) from the launcher
// page through the bridge, the gate and the dispatcher, and back: the page
// times each call with performance.now(). The application starts as it does
// for a user, on a generated backend home whose backend only sleeps; the
// start clears ports 5679 and 4000.
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_window.hpp"
#include "sys/json.hpp"

using namespace lumevra;

namespace {

struct Run {
    GtkShell* shell;
    int calls;
    std::string result;
};

void on_done(GObject* src, GAsyncResult* res, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->result = bench::js_result(src, res);
    run->shell->request_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    bench::BenchHome home;
    static char arg0[] = "lumevra";
    static char* args[] = {arg0, nullptr};
    GtkShell shell(1, args);
    App app(shell);
    if (!bench::build_window(shell, app)) return 1;
    Run run{&shell, calls, {}};
    shell.on_first_load_finished([&] {
        std::string body = R"(
            const invoke = window.__LUMEVRA__.core.invoke;
            for (let i = 0; i < 50; i++) await invoke('get_user_config');
            // The page's clock is coarse (1 ms), so time batches of 20 sequential calls.
            const t = [];
            const start = performance.now();
            for (let b = 0; b < n / 20; b++) {
              const s = performance.now();
              for (let i = 0; i < 20; i++) await invoke('get_user_config');
              t.push((performance.now() - s) / 20);
            }
            const mean = (performance.now() - start) / n;
            t.sort((a, b) => a - b);
            return { median: t[Math.floor(t.length / 2)], p90: t[Math.floor(t.length * 0.9)], max: t[t.length - 1], mean };)";
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "n", g_variant_new_int32(run.calls));
        webkit_web_view_call_async_javascript_function(shell.web_view(), body.c_str(), -1, g_variant_builder_end(&b),
                                                       nullptr, nullptr, nullptr, on_done, &run);
    });
    shell.run_loop();
    auto r = parse_json(run.result);
    if (!r || !r->is_object()) {
        std::fprintf(stderr, "no result: %s\n", run.result.c_str());
        return 1;
    }
    std::printf("calls=%d\nroundtrip_mean_ms=%.3f\nroundtrip_median_of_batches_ms=%.3f\n"
                "roundtrip_p90_of_batches_ms=%.3f\nroundtrip_worst_batch_ms=%.3f\n",
                calls, (*r)["mean"].get<double>(), (*r)["median"].get<double>(), (*r)["p90"].get<double>(),
                (*r)["max"].get<double>());
    return 0;
}
