#include "shell/gtk/downloads.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "sys/log.hpp"

namespace lumevra {

namespace {

constexpr const char* kLogTarget = "zelvor_vidad_mac_lib";

Downloads* self_of(gpointer data) { return static_cast<Downloads*>(data); }

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) { self_of(data)->started(download); }

gboolean on_decide(WebKitDownload* download, gchar* suggested, gpointer data) {
    self_of(data)->decide(download, suggested);
    // Never the web view's own choice, which writes where it likes and, when
    // the name is taken, removes the file that has it.
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    self_of(data)->failed(download, error && error->message ? error->message : "unknown error");
}

void on_finished(WebKitDownload* download, gpointer data) { self_of(data)->finished(download); }

}  // namespace

Downloads::Downloads(WebKitWebContext* context) : context_(context) {
    started_handler_ = g_signal_connect(context_, "download-started", G_CALLBACK(on_started), this);
}

Downloads::~Downloads() {
    g_signal_handler_disconnect(context_, started_handler_);
    while (!pending_.empty()) drop(pending_.begin()->first, pending_.begin()->second);
}

void Downloads::drop(WebKitDownload* download, Pending& pending) {
    g_signal_handlers_disconnect_by_data(download, this);
    webkit_download_cancel(download);
    if (pending.file) {
        // The web view writes into a file of its own beside the destination
        // and moves it there when done; its name comes from ours, so it can
        // only be this download's.
        ::unlink((pending.file->part().string() + ".wkdownload").c_str());
    }
    g_object_unref(download);
    pending_.erase(download);  // the pending file goes with it
}

void Downloads::end(std::chrono::milliseconds limit) {
    ending_ = true;
    if (pending_.empty()) return;
    // The web view answers a cancel once it has closed and removed its own
    // files; each download then finishes and leaves pending_.
    std::vector<WebKitDownload*> running;
    for (auto& [download, pending] : pending_) running.push_back(download);
    for (WebKitDownload* download : running)
        if (pending_.contains(download)) webkit_download_cancel(download);
    bool timed_out = false;
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!pending_.empty() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    // A web view that did not answer in time: what is left is removed here.
    while (!pending_.empty()) drop(pending_.begin()->first, pending_.begin()->second);
}

void Downloads::started(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    pending_[download].address = uri ? uri : "";
    g_object_ref(download);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide), this);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), this);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), this);
}

void Downloads::decide(WebKitDownload* download, const char* suggested) {
    auto it = pending_.find(download);
    if (it == pending_.end()) return;
    auto file = DownloadFile::begin(suggested ? suggested : "");
    if (!file) {
        log_warn(kLogTarget, "[download] {} not saved: {}", download_address_for_log(it->second.address),
                 file.error().describe());
        it->second.refused = true;
        webkit_download_cancel(download);
        return;
    }
    gchar* uri = g_filename_to_uri(file->part().c_str(), nullptr, nullptr);
    if (!uri) {
        log_warn(kLogTarget, "[download] {} not saved: no address for {}", download_address_for_log(it->second.address),
                 file->part().string());
        it->second.refused = true;
        webkit_download_cancel(download);
        return;
    }
    // The file at the destination is this download's own, made just now.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    it->second.file.emplace(std::move(file).value());
}

void Downloads::failed(WebKitDownload* download, const char* reason) {
    auto it = pending_.find(download);
    if (it != pending_.end() && !it->second.failure) it->second.failure = reason;
}

void Downloads::finished(WebKitDownload* download) {
    auto node = pending_.extract(download);
    if (node.empty()) return;
    Pending& p = node.mapped();
    g_signal_handlers_disconnect_by_data(download, this);
    g_object_unref(download);
    std::string address = download_address_for_log(p.address);
    if (p.refused || ending_) return;
    if (p.failure || !p.file) {
        // The download's own file, if any, goes with `p`.
        log_warn(kLogTarget, "[download] {} failed, nothing was kept: {}", address, p.failure.value_or("no destination"));
        return;
    }
    auto kept = p.file->keep();
    if (kept) log_info(kLogTarget, "[download] saved {} as {}", address, kept->string());
    else log_warn(kLogTarget, "[download] {} not saved: {}", address, kept.error().describe());
}

}  // namespace lumevra
