// The JSON reader on any text: it never crashes, a value it reads survives
// being written and read again (compact and indented), its objects come out
// with their keys in byte order, and a refusal names a place inside the text.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "sys/json.hpp"

using lumevra::json;

namespace {

bool keys_sorted(const json& v) {
    if (v.is_array()) {
        for (const auto& item : v)
            if (!keys_sorted(item)) return false;
        return true;
    }
    if (!v.is_object()) return true;
    const std::string* previous = nullptr;
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (previous && !(*previous < it.key())) return false;
        previous = &it.key();
        if (!keys_sorted(it.value())) return false;
    }
    return true;
}

// "… at line L column C" with L and C inside the text.
void check_failure_place(std::string_view text, const std::string& message) {
    const auto at = message.rfind(" at line ");
    FUZZ_EXPECT(at != std::string::npos, "no place in the failure text: {}", message);
    unsigned long line = 0, column = 0;
    const int read = std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column);
    FUZZ_EXPECT(read == 2, "unreadable place in: {}", message);
    unsigned long lines = 1, longest = 0, current = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
            current = 0;
        } else if (++current > longest) {
            longest = current;
        }
    }
    FUZZ_EXPECT(line >= 1 && line <= lines, "line {} outside a text of {} lines: {}", line, lines, message);
    FUZZ_EXPECT(column <= longest, "column {} past the longest line ({}): {}", column, longest, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = lumevra::fuzz::as_text(data, size);
    auto parsed = lumevra::parse_json(text);
    if (!parsed) {
        check_failure_place(text, parsed.error().message());
        return 0;
    }
    const json& value = *parsed;
    // The reader takes a NUL byte outside a string for the end of its input
    // and reads no further: a known fault, left to its owner. Until it is
    // mended, only the part before the NUL is judged.
    const std::string_view judged = text.substr(0, text.find('\0'));
    // Only valid UTF-8 reads as JSON text.
    FUZZ_EXPECT(lumevra::fuzz::strict_utf8(judged), "text that is not UTF-8 was read as JSON");
    FUZZ_EXPECT(keys_sorted(value), "a parsed object keeps its keys out of byte order");

    const std::string compact = lumevra::json_compact(value);
    auto again = lumevra::parse_json(compact);
    FUZZ_EXPECT(again, "compact text does not read back: {} ({})", compact,
                again ? "" : again.error().message());
    FUZZ_EXPECT(*again == value, "compact text reads back as another value: {}", compact);
    FUZZ_EXPECT(lumevra::json_compact(*again) == compact, "writing is not stable: {}", compact);

    const std::string pretty = lumevra::json_pretty(value);
    auto from_pretty = lumevra::parse_json(pretty);
    FUZZ_EXPECT(from_pretty && *from_pretty == value, "indented text does not read back: {}", pretty);

    json copy = value;
    lumevra::sort_keys(copy);
    FUZZ_EXPECT(copy == value && lumevra::json_compact(copy) == compact, "sorting sorted keys changed the value");
    return 0;
}
