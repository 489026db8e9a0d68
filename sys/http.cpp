#include "sys/http.hpp"

#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

namespace lumevra {

namespace {

struct Transfer {
    CURL* easy = nullptr;
    HttpResponse response;
    bool headers_only = false;
    bool headers_done = false;
    bool has_location = false;
};

bool is_followed_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: a redirect or an interim answer came before.
        t->has_location = false;
        t->response.reason.clear();
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            std::string_view reason = line.substr(second + 1);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
            t->response.reason = std::string(reason);
        }
        return n;
    }
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) t->has_location = true;
    if (t->headers_only && (line == "\r\n" || line == "\n")) {
        // One answer's headers are complete; stop when it is the final one.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool interim = code >= 100 && code < 200;
        bool followed = is_followed_redirect(code) && t->has_location;
        if (!interim && !followed) {
            t->response.status = code;
            t->headers_done = true;
            return 0;
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->headers_only) {
        t->headers_done = true;
        return 0;  // abort: the body is not wanted
    }
    t->response.body.append(data, size * count);
    return size * count;
}

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<HttpResponse> http_request(const HttpRequest& request) {
    auto failure = [&](std::string cause) {
        return Error(std::move(cause)).context(fmt::format("error sending request for url ({})", request.url));
    };
    CURL* easy = curl_easy_init();
    if (!easy) return failure("client could not be built");

    Transfer t;
    t.easy = easy;
    t.headers_only = request.headers_only;

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: */*");
    headers = curl_slist_append(headers, "Expect:");
    if (request.json_body) headers = curl_slist_append(headers, "content-type: application/json");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.json_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.json_body->size()));
    }

    CURLcode rc = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    if (t.headers_done) {
        if (t.response.status == 0) t.response.status = code;
        t.response.body.clear();
        return std::move(t.response);
    }
    if (rc != CURLE_OK) return failure(curl_easy_strerror(rc));
    t.response.status = code;
    return std::move(t.response);
}

}  // namespace lumevra
