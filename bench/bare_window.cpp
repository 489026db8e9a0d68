// The baseline for start-up: a bare GTK window with a web view that loads the
// same launcher page from a custom scheme, reading the files from disk, and
// nothing else. It writes the same trace mark as the application.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "sys/trace.hpp"

static std::string g_root;

static void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = g_root + webkit_uri_scheme_request_get_path(request);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // The body lives on the heap so the GBytes can point at its data without copying it. The free
    // function deletes the string when the bytes are released.
    std::string* body = new std::string(ss.str());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The content type is chosen by the file's suffix alone. Any suffix other than .html, .css or
    // .js is sent as image/png.
    const char* type = g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                       : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                       : g_str_has_suffix(path.c_str(), ".js")  ? "text/javascript"
                                                               : "image/png";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // Only the finished load event is marked, under the same name the application uses, so the two
    // traces line up.
    if (event == WEBKIT_LOAD_FINISHED) lumevra::trace_mark("load-finished");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_window UI_FOLDER\n");
        return 2;
    }
    g_root = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_new();
    // When running as root, the web process sandbox is turned off on this fresh context before any
    // page loads.
    if (geteuid() == 0) webkit_web_context_set_sandbox_enabled(ctx, FALSE);
    webkit_web_context_register_uri_scheme(ctx, "bare", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new_with_context(ctx);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    // Closing the window ends gtk_main, so main returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_main();
    return 0;
}
