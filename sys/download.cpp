#include "sys/download.hpp"

#include <cctype>
#include <charconv>
#include <cstring>
#include <strings.h>

#include <curl/curl.h>
#include <fmt/format.h>

namespace lumevra {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* easy = nullptr;
    const DownloadRequest* request = nullptr;
    const DownloadSink* sink = nullptr;
    DownloadHead head;              // of the answer being read
    std::optional<uint64_t> length; // its content-length header
    std::string location;  // of the answer being read
    bool head_sent = false;
    uint64_t received = 0;
    Clock::time_point last_byte;
    std::optional<Error> sink_error;  // the sink's refusal, passed on as is
    std::optional<std::string> stop_reason;
};

bool is_followed_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The scheme of an address in lower case; empty for a relative one.
std::string scheme_of(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Hands the final answer's head to the sink once.
bool send_head(Transfer& t) {
    if (t.head_sent) return true;
    t.head_sent = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head.status);
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head.url = url;
    t.head.content_length = t.length;
    if (t.sink->on_head) {
        if (auto st = t.sink->on_head(t.head); !st) {
            t.sink_error = std::move(st).error();
            return false;
        }
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_byte = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer: a redirect or an interim answer came before.
        t->location.clear();
        t->length.reset();
        t->head.reason.clear();
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) t->head.reason = std::string(trim_line(line.substr(second + 1)));
        return n;
    }
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0)
        t->location = std::string(trim_line(line.substr(9)));
    if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        std::string_view v = trim_line(line.substr(15));
        uint64_t len = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        if (ec == std::errc() && end == v.data() + v.size()) t->length = len;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool interim = code >= 100 && code < 200;
        bool followed = is_followed_redirect(code) && !t->location.empty();
        if (followed) {
            // What https protects (the package, its manifest) must not come
            // over a connection anyone on the way can change.
            char* current = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
            std::string to = scheme_of(t->location);
            if (current && scheme_of(current) == "https" && !to.empty() && to != "https") {
                t->stop_reason = fmt::format("refused a redirect from https to {}", t->location);
                return 0;
            }
        }
        if (!interim && !followed && !send_head(*t)) return 0;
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
    auto failure = [&](std::string_view cause) {
        return Error(fmt::format("error sending request for url ({}): {}", t.head.url, cause));
    };
    CURL* easy = curl_easy_init();
    if (!easy) return failure("client could not be built");
    t.easy = easy;

    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // No proxy option is set: libcurl takes the standard proxy variables.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme_of(request.url) == "https" ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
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
    if (rc == CURLE_OK) send_head(t);  // an answer without headers' end seen, or without a body
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.head.url = url;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    if (t.sink_error) return std::move(*t.sink_error);
    if (t.stop_reason) return failure(*t.stop_reason);
    if (rc != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (t.head.content_length && t.received < *t.head.content_length)
        return failure(fmt::format("the answer ended after {} of {} bytes", t.received, *t.head.content_length));
    return std::move(t.head);
}

}  // namespace lumevra
