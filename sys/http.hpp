// A small HTTP/1.1 client: one request per call, a new handle each time,
// one total time limit, no retries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

struct HttpRequest {
    std::string url;
    // With a body the request is a POST, sent with content-type
    // application/json and its length; without one it is a GET. A redirected
    // POST stays a POST with its body, whatever the redirect's status.
    std::optional<std::string> json_body;
    long timeout_ms = 30000;
    // Ends the call once the final answer's status and headers are in; the
    // limit then covers only that much and the body is never read.
    bool headers_only = false;
    // A 2xx answer ends the call at its headers, unread. Any other answer's
    // body is read; when it cannot be (cut off, or the limit runs out), the
    // status still counts and the body is left empty.
    bool body_unless_success = false;
};

struct HttpResponse {
    long status = 0;  // of the final answer, after redirects
    std::string body;
};

// Once, before any thread starts.
void http_global_init();

// Failures, each naming the last address asked for:
//   "error sending request for url ({url})" (no connection, time limit, broken
//   answer), with the transport's reason as the cause;
//   "error following redirect for url ({url})" after more than 10 redirects;
//   "builder error" when no client can be made.
Result<HttpResponse> http_request(const HttpRequest& request);

// The registered reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long code);
// "{code} {reason_phrase}", e.g. "400 Bad Request".
std::string status_text(long code);

}  // namespace lumevra
