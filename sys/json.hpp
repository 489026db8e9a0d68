// JSON as this system reads and writes it. A parsed (free-form) object has its
// keys in byte order; an object the program builds (a record) keeps its fields
// in the order they were set. Strings escape only the quotation mark, the
// backslash and control characters; every other character is written as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sys/error.hpp"

namespace lumevra {

using json = nlohmann::ordered_json;

// Puts the keys of every object inside `value` in byte order.
void sort_keys(json& value);

// Compact text: no white space at all. Verbatim values are written as given.
std::string json_compact(const json& value);

// A value whose compact text is fixed in advance: a record with its fields in
// declaration order, or numbers in a form the library does not write (32-bit
// floats). `text` must be one valid JSON value; json_compact writes it as is.
json json_verbatim(std::string text);
// The text of a verbatim value; nullopt for any other value.
std::optional<std::string> verbatim_text(const json& value);
// Two-space indentation, ": " between key and value, no trailing line end.
std::string json_pretty(const json& value);

// Deeper values are refused: copying, writing and freeing a value recurse, and
// the indented form of a deep value grows with the square of its depth.
inline constexpr int kJsonMaxDepth = 128;

// What one text may cost. Text longer than `max_bytes` is refused before any
// of it is read; nesting deeper than `max_depth` before any value is built.
struct JsonLimits {
    size_t max_bytes = SIZE_MAX;
    int max_depth = kJsonMaxDepth;
};

// Parses exactly one JSON value (white space around it allowed). The failure
// text ends with the place of the fault: "{} at line {} column {}". Time grows
// with the text's length (objects are put in key order once each, n log n in
// their member count); a key given twice keeps the later value.
Result<json> parse_json(std::string_view text);
Result<json> parse_json(std::string_view text, const JsonLimits& limits);

// The reader's description of a value of the wrong type:
// "invalid type: {}, expected {}".
std::string json_type_mismatch(const json& got, std::string_view expected);

// Reads an unsigned integer of at most `max` ("u64", "u32" as `type`) into
// `out`; answers "" when it fits, else the reader's reason text.
std::string json_unsigned_reason(const json& v, uint64_t max, std::string_view type, uint64_t& out);

}  // namespace lumevra
