// config.json with any content: reading it answers the file's value or the
// reader's failure, and setting a key keeps every other member of an object,
// replaces anything else, writes the indented sorted form, and never touches
// a file that is not UTF-8.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/user_config.hpp"
#include "fuzz_support.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"

using lumevra::json;

namespace {

lumevra::fuzz::PrivateHome& home() {
    static lumevra::fuzz::PrivateHome h;
    return h;
}

void write_plain(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_EXPECT(out.good(), "could not write the fixture file {}", path.string());
}

size_t depth(const json& v) {
    size_t deepest = 0;
    if (v.is_array() || v.is_object())
        for (const auto& item : v) deepest = std::max(deepest, depth(item));
    return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

std::string read_plain(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the key and the value; the rest is the file.
    const uint8_t pick = data[0];
    const std::string content(lumevra::fuzz::as_text(data + 1, size - 1));

    const auto path = lumevra::user_config_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    write_plain(path, content);

    const bool utf8 = lumevra::fuzz::strict_utf8(content);
    const auto as_json = lumevra::parse_json(content);

    auto got = lumevra::get_user_config();
    if (!utf8) {
        FUZZ_EXPECT(!got && got.error().message() == lumevra::kNotUtf8, "content that is not UTF-8 was read: {}",
                    got ? lumevra::json_compact(*got) : got.error().message());
    } else if (!as_json) {
        FUZZ_EXPECT(!got && got.error().message() == as_json.error().message(),
                    "unreadable content answered otherwise than the reader: {}",
                    got ? lumevra::json_compact(*got) : got.error().message());
    } else {
        FUZZ_EXPECT(got && *got == *as_json, "the file's value was not answered as read");
    }

    std::string key;
    switch (pick % 4) {
        case 0: key = "channel"; break;
        case 1: key = ""; break;
        case 2: key = as_json && as_json->is_object() && !as_json->empty() ? as_json->begin().key() : "a.b/c"; break;
        default: key = "\xe4\xb8\xad \"quoted\"\n"; break;
    }
    json value;
    switch ((pick / 4) % 4) {
        case 0: value = "beta"; break;
        case 1: value = nullptr; break;
        case 2: value = json::array({1.5, -0.0, "x"}); break;
        // A value as deep as a call's arguments can carry (the call itself is
        // two levels around it).
        default: value = as_json && depth(*as_json) <= 126 ? *as_json : json("stable"); break;
    }

    auto set = lumevra::set_user_config_key(key, value);
    if (!utf8) {
        FUZZ_EXPECT(!set && set.error().message() == lumevra::kNotUtf8, "content that is not UTF-8 was replaced");
        FUZZ_EXPECT(read_plain(path) == content, "a failed change touched the file");
        return 0;
    }
    FUZZ_EXPECT(set, "setting a key failed: {}", set ? "" : set.error().message());

    json expected = as_json && as_json->is_object() ? *as_json : json::object();
    expected[key] = value;
    lumevra::sort_keys(expected);
    const std::string written = read_plain(path);
    FUZZ_EXPECT(written == lumevra::json_pretty(expected), "the file is not the indented sorted value:\n{}",
                written);
    auto reread = lumevra::get_user_config();
    FUZZ_EXPECT(reread && *reread == expected, "the rewritten file reads back as another value");
    return 0;
}
