#include "sys/download.hpp"

#include <cstring>
#include <strings.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "sys/http.hpp"

namespace lumevra {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* easy = nullptr;
    const DownloadRequest* request = nullptr;
    const DownloadSink* sink = nullptr;
    DownloadHead head;  // of the answer being read
    bool head_sent = false;
    uint64_t received = 0;
    Clock::time_point last_byte;
    // The address of the request sent last, and whether any so far was https.
    std::string asked;
    bool was_https = false;
    std::optional<Error> sink_error;  // the sink's refusal, passed on as is
    std::optional<std::string> stop_reason;
    std::optional<std::string> stopped_at;  // the address to name instead of the last one
};

bool is_https(std::string_view url) { return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0; }

std::string effective_url(CURL* easy) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
    return {};
}

// Hands the final answer's head to the sink once.
bool send_head(Transfer& t) {
    if (t.head_sent) return true;
    t.head_sent = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head.status);
    if (std::string url = effective_url(t.easy); !url.empty()) t.head.url = std::move(url);
    // libcurl's own reading of the answer's length: -1 when none was announced.
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t.head.content_length = static_cast<uint64_t>(length);
    if (t.sink->on_head) {
        if (auto st = t.sink->on_head(t.head); !st) {
            t.sink_error = std::move(st).error();
            return false;
        }
    }
    return true;
}

// Each request, once its connection is ready (a proxy's tunnel included) and
// before any byte of it is sent. The address is the one libcurl is about to
// ask, so a redirect is judged as followed, never as a header reads: once a
// step was https, a request over anything else is not sent.
int on_request(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    std::string url = effective_url(t->easy);
    if (t->was_https && !is_https(url)) {
        t->stop_reason = fmt::format("refused a redirect from https to {}", url);
        t->stopped_at = t->asked;
        return CURL_PREREQFUNC_ABORT;
    }
    t->was_https = t->was_https || is_https(url);
    t->asked = std::move(url);
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_byte = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer: a redirect or an interim answer came before.
        t->head.reason.clear();
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            std::string_view reason = line.substr(second + 1);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
            t->head.reason = std::string(reason);
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // One answer's headers are in. An interim answer is never the final
        // one; a redirect is whenever libcurl does not follow it, which shows
        // when its body comes or the transfer ends.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool maybe_followed = code >= 300 && code <= 399;
        if (code >= 200 && !maybe_followed && !send_head(*t)) return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_byte = Clock::now();
    if (!send_head(*t)) return 0;
    t->received += n;
    if (t->request->max_bytes > 0 && t->received > t->request->max_bytes) {
        t->stop_reason = fmt::format("the answer is larger than {} bytes", t->request->max_bytes);
        return 0;
    }
    if (t->sink->on_data) {
        if (auto st = t->sink->on_data(std::string_view(data, n)); !st) {
            t->sink_error = std::move(st).error();
            return 0;
        }
    }
    return n;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (Clock::now() - t->last_byte >= t->request->stall_limit) {
        t->stop_reason = fmt::format("no data received for {}", seconds_text(t->request->stall_limit));
        return 1;  // abort
    }
    return 0;
}

}  // namespace

Result<DownloadHead> download(const DownloadRequest& request, const DownloadSink& sink) {
    Transfer t;
    t.request = &request;
    t.sink = &sink;
    t.head.url = request.url;
    CURL* easy = curl_easy_init();
    if (!easy) return Error(fmt::format("error sending request for url ({}): client could not be built", request.url));
    t.easy = easy;

    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // No proxy option is set: libcurl takes the standard proxy variables. A
    // tunnel's answer is the proxy's, not the server's: the callbacks never see it.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_limit.count()));
    if (request.total_limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit->count()));
    if (request.min_rate.bytes_per_second > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.min_rate.bytes_per_second);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.min_rate.over.count()));
    }
    if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
    // Large reads: a package arrives in few, big pieces.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    t.last_byte = Clock::now();
    CURLcode rc = curl_easy_perform(easy);
    if (rc == CURLE_OK) send_head(t);  // a redirect that was not followed, or an answer without a body
    if (std::string url = effective_url(easy); !url.empty()) t.head.url = std::move(url);
    long tunnel = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    auto failure = [&](std::string_view cause) {
        return Error(fmt::format("error sending request for url ({}): {}", t.stopped_at.value_or(t.head.url), cause));
    };
    if (t.sink_error) return std::move(*t.sink_error);
    if (t.stop_reason) return failure(*t.stop_reason);
    // The proxy's status for the last tunnel it was asked for.
    if (rc != CURLE_OK && tunnel != 0 && (tunnel < 200 || tunnel > 299))
        return failure(fmt::format("the proxy refused the tunnel: {}", status_text(tunnel)));
    if (rc != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (t.head.content_length && t.received < *t.head.content_length)
        return failure(fmt::format("the answer ended after {} of {} bytes", t.received, *t.head.content_length));
    return std::move(t.head);
}

}  // namespace lumevra
