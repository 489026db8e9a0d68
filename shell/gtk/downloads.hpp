// The window decides every download a page starts: it is written to a hidden
// file of its own in the user's download folder and, once whole, given the
// first free name there; a failed or cancelled download leaves nothing, and no
// file that is already there is ever replaced or removed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "shell/common/download_file.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitDownload WebKitDownload;

namespace lumevra {

class Downloads {
public:
    // Takes over the downloads of every page of the context.
    explicit Downloads(WebKitWebContext* context);
    // Cancels the downloads still running and removes their files.
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // For the end of the program: cancels the downloads still running and
    // waits, at most `limit`, for the web view to let go of their files, so
    // that nothing of them is left once the program has gone. Nothing is
    // logged for them: a quit is not a failure.
    void end(std::chrono::milliseconds limit);

    // Internal: wired to GObject signals.
    void started(WebKitDownload* download);
    void decide(WebKitDownload* download, const char* suggested);
    void failed(WebKitDownload* download, const char* reason);
    void finished(WebKitDownload* download);

private:
    struct Pending {
        std::string address;
        std::optional<DownloadFile> file;
        std::optional<std::string> failure;
        bool refused = false;  // no file could be made for it; logged then
    };

    // Cancels it and removes its files; `download` leaves pending_.
    void drop(WebKitDownload* download, Pending& pending);

    WebKitWebContext* context_;
    bool ending_ = false;
    unsigned long started_handler_ = 0;
    std::map<WebKitDownload*, Pending> pending_;  // each holds a reference
};

}  // namespace lumevra
