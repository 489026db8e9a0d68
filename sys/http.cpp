/*
 * Sends one HTTP/1.1 request per call through a fresh libcurl easy handle, following up to ten
 * redirects, and turns the outcome into a status and body or an error. The header callback watches
 * each answer's header block, skips interim 1xx answers and followed redirects, records the final
 * status, and may stop the transfer by returning 0. The body callback appends data, or stops the
 * transfer when only headers are wanted. Both callbacks share one Transfer on http_request's
 * stack, which must outlive curl_easy_perform. Afterwards its flags decide whether a stopped or
 * failed transfer still counts as an answer.
 */
#include "sys/http.hpp"

#include <cstring>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace lumevra {

namespace {

// Per-call state reached by both callbacks through their user pointer.
struct Transfer {
    CURL* easy = nullptr;
    HttpResponse response;
    bool headers_only = false;
    bool body_unless_success = false;
    // Whether the current answer's headers held a Location line; reset at each status line so a
    // redirect's header does not carry over to the next answer.
    bool has_location = false;
    // The final answer's status and headers are in.
    bool head_done = false;
    // The transfer was stopped on purpose once the head was in.
    bool stopped_at_head = false;
};

// Only these codes are taken as redirects curl follows, and only with a Location header; a 300 or
// 304 ends the chain and becomes the final status.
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
        return n;
    }
    // The header name is matched case-insensitively, so "Location:" and "location:" both count.
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) t->has_location = true;
    if (line == "\r\n" || line == "\n") {
        // One answer's headers are complete; is it the final one?
        long code = 0;
        // At the blank line curl already holds this answer's code.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool interim = code >= 100 && code < 200;
        bool followed = is_followed_redirect(code) && t->has_location;
        // For a 100 Continue or a 302 with Location nothing is recorded; the next status line
        // starts the check over.
        if (interim || followed) return n;
        t->response.status = code;
        t->head_done = true;
        bool success = code >= 200 && code <= 299;
        if (t->headers_only || (t->body_unless_success && success)) {
            t->stopped_at_head = true;
            // Returning less than n makes curl abort with a write error; stopped_at_head lets
            // http_request tell this from a real failure.
            return 0;  // stop: the body is not wanted
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Covers body bytes that arrive with headers_only set before the header callback has stopped
    // the transfer.
    if (t->headers_only) {
        t->stopped_at_head = true;
        return 0;  // abort: the body is not wanted
    }
    t->response.body.append(data, size * count);
    return size * count;
}

std::string effective_url(CURL* easy, const std::string& fallback) {
    char* url = nullptr;
    // Falls back to the requested URL when curl reports none or an empty one.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url && *url) return url;
    return fallback;
}

}  // namespace

// curl_global_init is not thread-safe, hence the rule to call this once before threads start.
void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<HttpResponse> http_request(const HttpRequest& request) {
    CURL* easy = curl_easy_init();
    if (!easy) return Error("builder error");

    Transfer t;
    t.easy = easy;
    t.headers_only = request.headers_only;
    t.body_unless_success = request.body_unless_success;

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: */*");
    // An empty "Expect:" keeps curl from sending "Expect: 100-continue" with a POST body, so the
    // body is not held back waiting for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    if (request.json_body) headers = curl_slist_append(headers, "content-type: application/json");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its timeouts, which matters when calls run on several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // "*" bypasses every proxy, including any set through environment variables.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // One limit over the whole transfer, all redirects included.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirected POST stays a POST with its body: a success then always
    // comes from a route that received the request.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (request.json_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        // curl does not copy POSTFIELDS: request's string must stay alive until perform returns,
        // which it does since request outlives this call.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
    }

    // Returns when the transfer completes, a callback stops it, or it fails.
    CURLcode rc = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    std::string last_url = effective_url(easy, request.url);
    // Freed only after perform, because curl reads the list during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    if (t.stopped_at_head) {
        // The header callback normally set the status; code is the fallback when on_body stopped
        // the transfer first.
        if (t.response.status == 0) t.response.status = code;
        // Bytes taken before the stop are dropped, so a stopped answer never carries a partial
        // body.
        t.response.body.clear();
        return std::move(t.response);
    }
    if (rc == CURLE_OK) {
        t.response.status = code;
        return std::move(t.response);
    }
    // A 500 whose body is cut off by the time limit has head_done set, so the 500 is returned with
    // an empty body rather than an error.
    if (t.head_done && request.body_unless_success) {
        // The answer's status came whole; only its body did not.
        t.response.body.clear();
        return std::move(t.response);
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        return Error(curl_easy_strerror(rc)).context(fmt::format("error following redirect for url ({})", last_url));
    return Error(curl_easy_strerror(rc)).context(fmt::format("error sending request for url ({})", last_url));
}

// Codes not listed, such as 299, get the placeholder.
std::string_view reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(long code) { return fmt::format("{} {}", code, reason_phrase(code)); }

}  // namespace lumevra
