#include "shell/gtk/downloads.hpp"

#include <webkit2/webkit2.h>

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
    for (auto& [download, pending] : pending_) {
        g_signal_handlers_disconnect_by_data(download, this);
        webkit_download_cancel(download);
        g_object_unref(download);
        // The pending file goes with it.
    }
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
    if (p.refused) return;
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
