// Decoding and judging one page-bridge message, without any window library,
// so that every window shell decides calls the same way.
//
// A message is one JSON object of at most these members, in any order:
//   "key"   the launcher document's key (a string; absent in other pages)
//   "cmd"   the call's name (a string; required)
//   "args"  the call's arguments (any JSON value; absent means {})
//   "bytes" true when the call carries a byte payload instead of arguments
// Any other member, a member given twice or text after the object makes the
// message invalid.
//
// The order of work bounds what a hostile message can cost: the length is
// checked before the message is copied out of the web view's value; the size
// before anything is read; the envelope is scanned once without building a
// value; the caller's origin and the name are judged next; and the arguments
// are parsed only for a call that is allowed to run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "context/grants.hpp"
#include "sys/error.hpp"

namespace lumevra {

// The largest message taken, in bytes of UTF-8. The launcher page's largest
// call is a few kilobytes.
inline constexpr size_t kBridgeMessageMaxBytes = size_t{1} << 20;

// Who posted a message, as far as the window shell knows it.
struct BridgeCaller {
    // Of the top frame's committed document.
    Origin document = Origin::Remote;
    // The key handed to the launcher's own top-level document alone. A call is
    // local only when the document is local and the message carries this key;
    // an empty key makes every call remote.
    std::string_view key;
    std::string_view window_label;
};

struct BridgeCall {
    std::string name;
    Route route = Route::Command;
    CallArgs args;
};

// The refusal of a message whose text is `utf16_units` long, as the page's
// string counts its length, known before any of it is copied: every unit
// stands for at least one byte of UTF-8, so more units than the limit's bytes
// is a message over the limit. nullopt when its length alone does not refuse
// it (decode_bridge_call then checks its bytes).
std::optional<std::string> refuse_by_length(size_t utf16_units);

// Decodes and judges `message`. The failure's message is the text to answer
// the page with: the size refusal, "invalid bridge message" (with the reason
// when the arguments fail to parse), or "Command {} not allowed by ACL".
Result<BridgeCall> decode_bridge_call(std::string_view message, const BridgeCaller& caller,
                                      const GrantSet& grants);

// A fresh key: 32 lower-case hexadecimal digits from the system's random source.
Result<std::string> make_bridge_key();

}  // namespace lumevra
