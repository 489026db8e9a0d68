// The command dispatcher: exact names, argument decoding with fixed error
// texts, synchronous commands on the main thread, asynchronous ones on
// workers, and exactly one answer per accepted call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

class App;

// The arguments of a call: a JSON value, or a raw byte payload.
struct CallArgs {
    json value = json::object();
    bool bytes = false;

    static CallArgs of(json v) { return CallArgs{std::move(v), false}; }
    static CallArgs byte_payload() { return CallArgs{json(), true}; }
};

struct Answer {
    bool ok = true;
    json value;          // on success
    std::string error;   // on failure

    static Answer success(json v) { return Answer{true, std::move(v), {}}; }
    static Answer failure(std::string e) { return Answer{false, json(), std::move(e)}; }
};

// The one answer of a call. Copies share the call: the first answer counts
// and later ones are dropped; a call whose every copy is gone unanswered is
// answered with an error, so no caller waits for ever.
class Reply {
public:
    using Deliver = std::function<void(Answer)>;
    Reply() = default;
    explicit Reply(Deliver deliver);

    void send(Answer answer) const;
    void ok(json value) const { send(Answer::success(std::move(value))); }
    void err(std::string text) const { send(Answer::failure(std::move(text))); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CommandCall {
    std::string name;
    CallArgs args;
    Reply reply;
};

// Decodes the arguments of one call; the first failure names the key.
class ArgDecoder {
public:
    ArgDecoder(std::string_view command, const CallArgs& args) : cmd_(command), args_(args) {}

    Result<std::string> string(std::string_view key) const;
    // Any JSON value; `null` counts as given.
    Result<json> value(std::string_view key) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<uint32_t> u32(std::string_view key) const;
    // Absent or null take the default.
    Result<uint32_t> u32_or(std::string_view key, uint32_t fallback) const;
    // A value decoded by the caller; `decode` answers the reader's reason.
    Result<json> required(std::string_view key,
                          const std::function<Result<json>(const json&)>& decode) const;

    Error failure(std::string_view key, std::string_view reason) const;

private:
    // The raw value under `key`, or the missing-key / bytes-payload failure.
    Result<const json*> lookup(std::string_view key) const;
    Result<const json*> lookup_optional(std::string_view key) const;

    std::string_view cmd_;
    const CallArgs& args_;
};

enum class CommandKind { Sync, Async };

using CommandBody = std::function<Result<json>(App& app, const ArgDecoder& args)>;
// An asynchronous command that answers through its reply itself, possibly
// later and from another thread, so that waiting does not hold a worker.
// The arguments must be decoded before the body returns.
using DeferredBody = std::function<void(App& app, const ArgDecoder& args, Reply reply)>;

class Dispatcher {
public:
    explicit Dispatcher(App& app) : app_(app) {}

    void add(std::string name, CommandKind kind, CommandBody body);
    // An asynchronous command whose body answers through the reply.
    void add_deferred(std::string name, DeferredBody body);

    // Takes one call. False (the call released unanswered) when the name is not
    // a command; the window shell then answers "Command {} not found".
    bool invoke_handler(CommandCall call);

private:
    struct Entry {
        CommandKind kind;
        CommandBody body;
        DeferredBody deferred;  // set for commands added with add_deferred
    };
    App& app_;
    std::unordered_map<std::string, Entry> commands_;
};

inline constexpr const char* kCommandNotFound = "Command {} not found";

}  // namespace lumevra
