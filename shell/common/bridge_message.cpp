#include "shell/common/bridge_message.hpp"

#include <cerrno>
#include <optional>

#include <sys/random.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "sys/os_error.hpp"
#include "sys/text.hpp"

namespace lumevra {

namespace {

constexpr const char* kInvalid = "invalid bridge message";
constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// The position just past the string that opens at `i`, or npos.
size_t string_end(std::string_view t, size_t i) {
    for (size_t j = i + 1; j < t.size(); ++j) {
        auto c = static_cast<unsigned char>(t[j]);
        if (c == '\\') {
            ++j;
        } else if (c == '"') {
            return j + 1;
        } else if (c < 0x20) {
            return npos;
        }
    }
    return npos;
}

// The position just past the value that starts at `i`, or npos. Only the
// value's extent is found here (strings, matching brackets); whether it is
// valid JSON is for the parser to say, and only for a call that may run.
size_t value_end(std::string_view t, size_t i) {
    if (i >= t.size()) return npos;
    char c = t[i];
    if (c == '"') return string_end(t, i);
    if (c == '{' || c == '[') {
        std::string closers;  // grows with the nesting, never recursion
        for (size_t j = i; j < t.size(); ++j) {
            char d = t[j];
            if (d == '"') {
                size_t end = string_end(t, j);
                if (end == npos) return npos;
                j = end - 1;
            } else if (d == '{') {
                closers.push_back('}');
            } else if (d == '[') {
                closers.push_back(']');
            } else if (d == '}' || d == ']') {
                if (closers.empty() || closers.back() != d) return npos;
                closers.pop_back();
                if (closers.empty()) return j + 1;
            }
        }
        return npos;
    }
    // A number or a literal runs to the next delimiter of the object.
    size_t j = i;
    while (j < t.size() && !is_space(t[j]) && t[j] != ',' && t[j] != '}') ++j;
    return j > i ? j : npos;
}

struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool set = false;
};

struct Envelope {
    Span key, cmd, args, bytes;
};

// A member's name; escapes are rare enough to leave to the parser.
std::optional<std::string> member_name(std::string_view quoted) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == npos) return std::string(inner);
    auto parsed = parse_json(quoted);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return parsed->get<std::string>();
}

// One pass over the top-level object, noting where each member's value lies.
bool scan_envelope(std::string_view t, Envelope& env) {
    size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return false;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == '}') {
        i = skip_space(t, i + 1);
        return i == t.size();
    }
    while (true) {
        if (i >= t.size() || t[i] != '"') return false;
        size_t name_end = string_end(t, i);
        if (name_end == npos) return false;
        auto name = member_name(t.substr(i, name_end - i));
        if (!name) return false;
        i = skip_space(t, name_end);
        if (i >= t.size() || t[i] != ':') return false;
        i = skip_space(t, i + 1);
        size_t end = value_end(t, i);
        if (end == npos) return false;
        Span* span = *name == "key"     ? &env.key
                     : *name == "cmd"   ? &env.cmd
                     : *name == "args"  ? &env.args
                     : *name == "bytes" ? &env.bytes
                                        : nullptr;
        if (!span || span->set) return false;
        *span = Span{i, end, true};
        i = skip_space(t, end);
        if (i >= t.size()) return false;
        if (t[i] == '}') break;
        if (t[i] != ',') return false;
        i = skip_space(t, i + 1);
    }
    return skip_space(t, i + 1) == t.size();
}

std::string_view text_of(std::string_view t, const Span& s) { return t.substr(s.begin, s.end - s.begin); }

// Compared in time that does not depend on where the texts differ.
bool carries_key(std::string_view t, const Span& span, std::string_view key) {
    if (!span.set || key.empty()) return false;
    std::string_view given = text_of(t, span);
    if (given.size() != key.size() + 2 || given.front() != '"' || given.back() != '"') return false;
    return CRYPTO_memcmp(given.data() + 1, key.data(), key.size()) == 0;
}

}  // namespace

std::optional<std::string> refuse_by_length(size_t utf16_units) {
    if (utf16_units <= kBridgeMessageMaxBytes) return std::nullopt;
    return fmt::format("bridge message of at least {} bytes is over the limit of {} bytes", utf16_units,
                       kBridgeMessageMaxBytes);
}

Result<BridgeCall> decode_bridge_call(std::string_view message, const BridgeCaller& caller,
                                      const GrantSet& grants) {
    if (message.size() > kBridgeMessageMaxBytes)
        return Error(fmt::format("bridge message of {} bytes is over the limit of {} bytes", message.size(),
                                 kBridgeMessageMaxBytes));
    Envelope env;
    if (!scan_envelope(message, env) || !env.cmd.set || message[env.cmd.begin] != '"') return Error(kInvalid);
    auto name = parse_json(text_of(message, env.cmd));
    if (!name || !name->is_string()) return Error(kInvalid);

    // A frame inside the launcher page shares its committed document but never
    // holds the key, so the two together mean the launcher's own document.
    Origin origin = caller.document == Origin::Local && carries_key(message, env.key, caller.key) ? Origin::Local
                                                                                                   : Origin::Remote;
    BridgeCall call;
    call.name = name->get<std::string>();
    auto route = decide_call(grants, origin, caller.window_label, call.name);
    if (!route) return std::move(route).error();
    call.route = *route;

    // Only now, for a call that may run, is the rest of the message parsed.
    const JsonLimits limits{.max_bytes = kBridgeMessageMaxBytes, .max_depth = kJsonMaxDepth};
    if (env.bytes.set) {
        auto bytes = parse_json(text_of(message, env.bytes), limits);
        if (!bytes) return Error(fmt::format("{}: bytes: {}", kInvalid, bytes.error().message()));
        if (bytes->is_boolean() && bytes->get<bool>()) {
            call.args = CallArgs::byte_payload();
            return call;
        }
    }
    if (env.args.set) {
        auto args = parse_json(text_of(message, env.args), limits);
        if (!args) return Error(fmt::format("{}: args: {}", kInvalid, args.error().message()));
        call.args = CallArgs::of(std::move(args).value());
    }
    return call;
}

Result<std::string> make_bridge_key() {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(fmt::format("cannot make the page bridge's key: {}", os_error_text(errno)));
        }
        got += static_cast<size_t>(n);
    }
    return hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace lumevra
