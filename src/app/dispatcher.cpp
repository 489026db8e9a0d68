/*
 * Turns each named call into exactly one answer: invoke_handler finds the Entry stored by add or
 * add_deferred, runs Sync bodies on the calling thread, and spawns Async and deferred bodies on
 * the App's task pool. ArgDecoder reads keys from the call's CallArgs and builds every failure in
 * one format naming the key and the command. Copies of a Reply share one State, whose atomic flag
 * lets only the first send through; its destructor answers a failure when no copy ever sent. The
 * page sees an error's outermost message, while deeper chains go to the debug log.
 */
#include "app/dispatcher.hpp"

#include <atomic>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/home.hpp"
#include "sys/log.hpp"

namespace lumevra {

// Shared by every copy of one Reply; the destructor runs when the last copy is gone, and
// exchange(true) there tells whether any send already set `done`.
struct Reply::State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State() {
        if (!done.exchange(true) && deliver) deliver(Answer::failure("command ended without an answer"));
    }
    Deliver deliver;
    std::atomic<bool> done{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Reply::send(Answer answer) const {
    // A default-constructed Reply has no state and drops every send; exchange lets only the first
    // of several senders, even on different threads, deliver.
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->deliver) state_->deliver(std::move(answer));
}

Error ArgDecoder::failure(std::string_view key, std::string_view reason) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason));
}

Result<const json*> ArgDecoder::lookup_optional(std::string_view key) const {
    // A bytes payload fails every keyed lookup, even the optional one used by u32_or.
    if (args_.bytes)
        return failure(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                        "used a bytes payload",
                                        cmd_, key));
    // Arguments that are not an object read as every key absent; absence is a null pointer, not a
    // failure.
    if (!args_.value.is_object()) return static_cast<const json*>(nullptr);
    auto it = args_.value.find(std::string(key));
    if (it == args_.value.end()) return static_cast<const json*>(nullptr);
    return &*it;
}

Result<const json*> ArgDecoder::lookup(std::string_view key) const {
    auto v = lookup_optional(key);
    if (!v) return v;
    // Turns absence into the missing-key failure; a key present with JSON null yields a non-null
    // pointer and passes.
    if (*v == nullptr)
        return failure(key, fmt::format("command {} missing required key {}", cmd_, key));
    return v;
}

Result<std::string> ArgDecoder::string(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::move(v).error();
    // For example {"key": 5} fails here with the type-mismatch reason for "a string".
    if (!(*v)->is_string()) return failure(key, json_type_mismatch(**v, "a string"));
    return (*v)->get<std::string>();
}

Result<json> ArgDecoder::value(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::move(v).error();
    return **v;
}

Result<uint64_t> ArgDecoder::u64(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::move(v).error();
    uint64_t out = 0;
    // The reader returns an empty reason on success and fills `out`; UINT64_MAX is the upper limit
    // passed to it.
    if (auto reason = json_unsigned_reason(**v, UINT64_MAX, "u64", out); !reason.empty())
        return failure(key, reason);
    return out;
}

Result<uint32_t> ArgDecoder::u32(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::move(v).error();
    uint64_t out = 0;
    // UINT32_MAX is passed as the limit, so the cast below runs only after the reader reported no
    // reason for that limit.
    if (auto reason = json_unsigned_reason(**v, UINT32_MAX, "u32", out); !reason.empty())
        return failure(key, reason);
    return static_cast<uint32_t>(out);
}

Result<uint32_t> ArgDecoder::u32_or(std::string_view key, uint32_t fallback) const {
    auto v = lookup_optional(key);
    if (!v) return std::move(v).error();
    // Absent and explicit null both give `fallback`, so {} and {"n": null} read as the default;
    // any other value is checked like u32.
    if (*v == nullptr || (*v)->is_null()) return fallback;
    uint64_t out = 0;
    if (auto reason = json_unsigned_reason(**v, UINT32_MAX, "u32", out); !reason.empty())
        return failure(key, reason);
    return static_cast<uint32_t>(out);
}

Result<json> ArgDecoder::required(std::string_view key,
                                  const std::function<Result<json>(const json&)>& decode) const {
    auto v = lookup(key);
    if (!v) return std::move(v).error();
    auto decoded = decode(**v);
    // The decoder's outermost message is rewrapped with the key and command name, so any deeper
    // context it carried is not kept.
    if (!decoded) return failure(key, decoded.error().message());
    return decoded;
}

void Dispatcher::add(std::string name, CommandKind kind, CommandBody body) {
    // Assigning through operator[] replaces any earlier entry of the same name.
    commands_[std::move(name)] = Entry{kind, std::move(body), {}};
}

void Dispatcher::add_deferred(std::string name, DeferredBody body) {
    // Deferred entries are always Async with an empty body; invoke_handler tests `deferred` before
    // falling back to `body`.
    commands_[std::move(name)] = Entry{CommandKind::Async, {}, std::move(body)};
}

namespace {

// The page gets the outermost text alone. What that leaves out (the causes
// below it) goes to the log at debug level: the log stays silent about
// command failures, which the page reports, while a debug logger sees why.
void answer(std::string_view command, const Reply& reply, Result<json> result) {
    if (result) {
        reply.ok(std::move(result).value());
        return;
    }
    const Error& error = result.error();
    // Only chains deeper than one entry are logged, since a single message is exactly what the
    // page already gets.
    if (error.chain().size() > 1) log_debug(kAppTarget, "[command] {} failed: {}", command, error.describe());
    reply.err(error.message());
}

// Runs a command body; an exception it lets out becomes its error text
// instead of ending the process.
Result<json> run_body(const CommandBody& body, App& app, const ArgDecoder& args) {
    try {
        return body(app, args);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

bool Dispatcher::invoke_handler(CommandCall call) {
    auto it = commands_.find(call.name);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;
    // Sync commands run inline and are answered before invoke_handler returns.
    if (entry.kind == CommandKind::Sync) {
        ArgDecoder args(call.name, call.args);
        answer(call.name, call.reply, run_body(entry.body, app_, args));
        return true;
    }
    if (entry.deferred) {
        // The body keeps a copy of the reply for as long as it needs; an
        // exception it lets out becomes the answer.
        app_.tasks().spawn([this, body = entry.deferred, call = std::move(call)]() {
            // ArgDecoder borrows the name and args from the captured call by reference, so all
            // decoding must finish inside this task.
            ArgDecoder args(call.name, call.args);
            try {
                // The body gets a copy of the reply; if it neither answers nor keeps a copy, the
                // reply's State destructor sends the failure text when the task's call is
                // destroyed.
                body(app_, args, call.reply);
            } catch (const std::exception& e) {
                // Sends through the shared Reply, so if the body had already answered before
                // throwing, this error is dropped.
                call.reply.err(e.what());
            }
        });
        return true;
    }
    // The task owns the call; its answer is its only trace.
    app_.tasks().spawn([this, body = entry.body, call = std::move(call)]() {
        ArgDecoder args(call.name, call.args);
        // Unlike deferred bodies, the result is answered here, with exceptions turned into error
        // text by run_body.
        answer(call.name, call.reply, run_body(body, app_, args));
    });
    return true;
}

}  // namespace lumevra
