// What a child is given: its search path, the npm it runs, the launch mode,
// the companion's .env.local pairs, and the text helpers these rest on.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/cloud.hpp"
#include "backend/server_state.hpp"
#include "backend/start.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"
#include "test_support.hpp"

namespace {

namespace stdfs = std::filesystem;
using lumevra::backend::BackendMode;
using lumevra::backend::EnvPair;
using lumevra::backend::SupervisorTools;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

const std::string kBase = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
const std::string kNoNpm = "未找到 npm。请先 brew install node";

// The cases pin down how the child's search path is built: it always begins with kBase, then the
// inherited pieces follow in first-seen order, each only once. Empty pieces and pieces equal to a
// base folder are dropped. Pieces are compared as exact text, so "/custom/bin/" and "/custom/bin"
// both stay. An inherited value that is not valid UTF-8 is dropped whole, "/ok" included. For
// example, "/z:/a:/m:/a:/z" gives kBase + ":/z:/a:/m".
TEST(SupervisorChildPath, BaseFoldersThenNewInheritedPiecesOnce) {
    struct Case {
        const char* name;
        // nullopt leaves PATH unset for the case, which differs from setting it to the empty
        // string; both must still give exactly kBase.
        std::optional<std::string> inherited;
        std::string expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, kBase},
        {"empty", "", kBase},
        {"only_colons", ":::", kBase},
        {"only_base_folders", "/usr/bin:/bin:/opt/homebrew/bin", kBase},
        {"duplicates_and_empty_piece", "/usr/bin:/custom/bin::/custom/bin:/sbin", kBase + ":/custom/bin"},
        {"trailing_slash_is_another_folder", "/custom/bin/:/custom/bin:/usr/bin/",
         kBase + ":/custom/bin/:/custom/bin:/usr/bin/"},
        {"order_kept", "/z:/a:/m:/a:/z", kBase + ":/z:/a:/m"},
        {"leading_and_trailing_colon", ":/x:", kBase + ":/x"},
        {"relative_piece_kept", ".:bin", kBase + ":.:bin"},
        {"not_utf8_counts_as_empty", "/ok:/bad\xff", kBase},
        {"utf8_folder", "/opt/\xe4\xb8\xad", kBase + ":/opt/\xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        // child_path_env takes no arguments, so the only input it sees is the PATH this guard sets
        // for the current case.
        ScopedEnv path("PATH", c.inherited);
        EXPECT_EQ(lumevra::backend::child_path_env(), c.expected) << c.name;
    }
}

// The default mode gives the owner read, write and execute, so the script can be run as a program;
// a caller wanting a file that cannot run needs other permissions.
void write_script(const stdfs::path& p, const std::string& body, stdfs::perms perms = stdfs::perms::owner_all) {
    spit(p, "#!/bin/sh\n" + body);
    stdfs::permissions(p, perms);
}

// Candidates are tried in the order given, and the first one that resolves to a regular file is
// returned. Symlinks are followed for the check, so a folder or a dangling link is skipped. A link
// to a file is returned as the link's own path, not its target. `which` is consulted only when no
// candidate qualifies.
TEST(SupervisorFindNpm, FirstCandidateThatIsARegularFileWins) {
    TempDir dir;
    // A folder named npm, there to show that an existing path which is not a regular file is
    // passed over.
    stdfs::create_directories(dir / "folder" / "npm");
    stdfs::create_directories(dir / "a");
    stdfs::create_directories(dir / "b");
    spit(dir / "a" / "npm", "");
    spit(dir / "b" / "npm", "");
    spit(dir / "target", "");
    // A symlink to a real file; the link_to_file case expects the link path itself back, not the
    // target.
    stdfs::create_symlink(dir / "target", dir / "link-npm");
    stdfs::create_symlink(dir / "gone", dir / "dangling-npm");
    // A `which` that would name something else: it must not be asked.
    write_script(dir / "which", "echo /from/which\n");

    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string expected;
    };
    const std::string d = dir.path().string();
    const Case cases[] = {
        {"first_exists", {d + "/a/npm", d + "/b/npm"}, d + "/a/npm"},
        {"missing_skipped", {d + "/missing/npm", d + "/b/npm", d + "/a/npm"}, d + "/b/npm"},
        {"folder_skipped", {d + "/folder/npm", d + "/a/npm"}, d + "/a/npm"},
        {"dangling_link_skipped", {d + "/dangling-npm", d + "/b/npm"}, d + "/b/npm"},
        {"link_to_file_taken_as_written", {d + "/link-npm", d + "/a/npm"}, d + "/link-npm"},
        {"which_when_all_missing", {d + "/missing/npm", d + "/folder/npm"}, "/from/which"},
    };
    // Each case gets fresh tools pointing at the stub `which`; in every case but the last, a
    // result of "/from/which" would show that it was asked too early.
    for (const auto& c : cases) {
        SupervisorTools tools;
        tools.npm_candidates = c.candidates;
        tools.which = (dir / "which").string();
        auto got = lumevra::backend::find_npm(tools);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->native(), c.expected) << c.name;
    }
}

// When no candidate qualifies, `which`'s stdout is the answer. It is converted to UTF-8 with
// replacement, then trimmed at both ends, wide blanks included, and kept whole even across lines.
// Stderr is ignored. A non-zero exit, death by signal, or output that trims to nothing all give
// the not-found error. The asked_for_npm script shows `which` gets exactly one argument, npm.
TEST(SupervisorFindNpm, WhichAnswerIsTheWholeTrimmedOutput) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;  // nullopt: the not-found error
    };
    const Case cases[] = {
        {"padded", "printf '  /x/npm \\n'\n", "/x/npm"},
        {"asked_for_npm", "echo \"/found/$1\"; [ $# -eq 1 ]\n", "/found/npm"},
        {"two_lines_kept_whole", "printf '/x/npm\\n/y/npm\\n'\n", "/x/npm\n/y/npm"},
        {"wide_blanks_trimmed", "printf '\\343\\200\\200/x/npm\\302\\240\\n'\n", "/x/npm"},
        {"invalid_bytes_replaced", "printf '/x/\\377/npm\\n'\n", "/x/\xef\xbf\xbd/npm"},
        {"stderr_ignored", "echo noise >&2; echo /x/npm\n", "/x/npm"},
        {"prints_nothing", "exit 0\n", std::nullopt},
        {"prints_only_blanks", "printf ' \\t\\n\\n'\n", std::nullopt},
        {"only_stderr", "echo /x/npm >&2\n", std::nullopt},
        {"exit_1_with_output", "echo /x/npm; exit 1\n", std::nullopt},
        {"killed", "echo /x/npm; kill -KILL $$\n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_script(dir / "which", c.body);
        SupervisorTools tools;
        // The only candidate sits in a folder that is never created, so every case goes on to the
        // `which` step.
        tools.npm_candidates = {(dir / "none" / "npm").string()};
        tools.which = (dir / "which").string();
        auto got = lumevra::backend::find_npm(tools);
        if (c.expected) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(got->native(), *c.expected) << c.name;
        } else {
            // On failure, got holds no value and got->native() is not evaluated unless the
            // assertion fails.
            ASSERT_FALSE(got) << c.name << ": " << got->native();
            EXPECT_EQ(got.error().message(), kNoNpm) << c.name;
            // The error is the one message with nothing chained beneath it, so `which`'s own exit
            // status or signal is not passed on.
            EXPECT_EQ(got.error().chain().size(), 1u) << c.name;
        }
    }
}

// A `which` that is missing, lacks execute permission, or is a folder cannot be started at all.
// find_npm turns that launch failure into the same not-found message rather than passing the
// launch error through. The candidates are empty, so `which` is the only source.
TEST(SupervisorFindNpm, WhichThatCannotRunGivesTheNotFoundError) {
    TempDir dir;
    spit(dir / "not-executable", "#!/bin/sh\necho /x/npm\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    stdfs::create_directories(dir / "a-folder");
    for (const std::string& which :
         {(dir / "missing-which").string(), (dir / "not-executable").string(), (dir / "a-folder").string()}) {
        SupervisorTools tools;
        tools.npm_candidates = {};
        tools.which = which;
        auto got = lumevra::backend::find_npm(tools);
        ASSERT_FALSE(got) << which;
        EXPECT_EQ(got.error().message(), kNoNpm) << which;
    }
}

// The built-in search order: three fixed npm locations tried in this order, then /usr/bin/which as
// the fallback.
TEST(SupervisorFindNpm, DefaultsAreTheFixedPlaces) {
    SupervisorTools tools;
    EXPECT_EQ(tools.npm_candidates,
              (std::vector<std::string>{"/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/usr/bin/npm"}));
    EXPECT_EQ(tools.which, "/usr/bin/which");
}

// choose_mode applies its rules in order. If home/backend/.runtime/node resolves to a regular
// file, the result is BundledNode. Otherwise, if a sidecar path is given and resolves to a regular
// file, the result is Sidecar. Otherwise it is NpmSource. A node folder or a dangling node link
// falls through to the sidecar rule, as if it were absent.
TEST(SupervisorChooseMode, FirstRuleThatAppliesWins) {
    struct Case {
        const char* name;
        const char* node;     // "file", "link", "dangling", "folder" or ""
        const char* sidecar;  // "file", "link", "folder", "missing" or "" (none given)
        BackendMode expected;
    };
    const Case cases[] = {
        {"node_file_beats_sidecar", "file", "file", BackendMode::BundledNode},
        {"node_file_alone", "file", "", BackendMode::BundledNode},
        {"node_link_to_file", "link", "file", BackendMode::BundledNode},
        {"node_folder_falls_to_sidecar", "folder", "file", BackendMode::Sidecar},
        {"node_dangling_falls_to_sidecar", "dangling", "file", BackendMode::Sidecar},
        {"no_node_sidecar_file", "", "file", BackendMode::Sidecar},
        {"no_node_sidecar_link", "", "link", BackendMode::Sidecar},
        {"sidecar_missing", "", "missing", BackendMode::NpmSource},
        {"sidecar_is_a_folder", "", "folder", BackendMode::NpmSource},
        {"node_folder_no_sidecar", "folder", "", BackendMode::NpmSource},
        {"nothing", "", "", BackendMode::NpmSource},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const stdfs::path home = dir / "zelvor-vidad";
        const stdfs::path runtime = home / "backend" / ".runtime";
        stdfs::create_directories(runtime);
        spit(dir / "real-node", "");
        // An empty node kind creates nothing at runtime/node.
        const std::string node = c.node;
        // A plain file counts: the mode does not ask whether it can run.
        if (node == "file") spit(runtime / "node", "");
        if (node == "link") stdfs::create_symlink(dir / "real-node", runtime / "node");
        if (node == "dangling") stdfs::create_symlink(dir / "gone", runtime / "node");
        if (node == "folder") stdfs::create_directories(runtime / "node");

        // An empty sidecar kind leaves this nullopt. "missing" passes a path that is never
        // created. Both lead to NpmSource when node does not qualify.
        std::optional<stdfs::path> sidecar;
        const std::string sc = c.sidecar;
        if (!sc.empty()) sidecar = dir / "sidecar";
        if (sc == "file") spit(dir / "sidecar", "");
        if (sc == "link") stdfs::create_symlink(dir / "real-node", dir / "sidecar");
        if (sc == "folder") stdfs::create_directories(dir / "sidecar");

        EXPECT_EQ(lumevra::backend::choose_mode(home, sidecar), c.expected) << c.name;
    }
}

// The static_assert fails the build if the enum's storage grows past one byte. The checks fix each
// enumerator's number and printed name, so reordering or renaming them fails here.
TEST(SupervisorChooseMode, ModeNamesAndValues) {
    static_assert(sizeof(BackendMode) == 1);
    EXPECT_EQ(static_cast<int>(BackendMode::Sidecar), 0);
    EXPECT_EQ(static_cast<int>(BackendMode::BundledNode), 1);
    EXPECT_EQ(static_cast<int>(BackendMode::NpmSource), 2);
    EXPECT_EQ(lumevra::backend::mode_name(BackendMode::Sidecar), "Sidecar");
    EXPECT_EQ(lumevra::backend::mode_name(BackendMode::BundledNode), "BundledNode");
    EXPECT_EQ(lumevra::backend::mode_name(BackendMode::NpmSource), "NpmSource");
}

// From the table, the line is trimmed first, wide blanks and a trailing \r included; an empty line
// or one starting with '#' gives no pair. A lower-case "export" followed by a space, but not a
// tab, is stripped along with further blanks. The line splits at the first '=', and a key that is
// empty after trimming gives no pair. The value is trimmed, then loses one outer pair of matching
// quotes, with no unescaping; '#' inside a value stays.
TEST(SupervisorEnvFile, LineTable) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<EnvPair> expected;
    };
    const Case cases[] = {
        {"plain", "KEY=value", EnvPair{"KEY", "value"}},
        {"export_and_double_quotes", "export API_KEY=\"abc\"", EnvPair{"API_KEY", "abc"}},
        {"comment", "# a comment", std::nullopt},
        {"indented_comment", "   # KEY=value", std::nullopt},
        {"hash_key", "#KEY=value", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks_only", " \t  ", std::nullopt},
        {"wide_blanks_only", "\xe3\x80\x80\xc2\xa0", std::nullopt},
        {"no_equals", "NOEQUALS", std::nullopt},
        {"leading_equals", "=value", std::nullopt},
        {"blank_key", "   = value", std::nullopt},
        {"export_alone", "export", std::nullopt},
        {"export_blank_alone", "export ", std::nullopt},
        {"export_then_equals", "export =x", std::nullopt},
        {"export_twice_blank", "export  KEY=v", EnvPair{"KEY", "v"}},
        {"export_glued", "exportKEY=v", EnvPair{"exportKEY", "v"}},
        {"export_tab_is_not_the_prefix", "export\tKEY=v", EnvPair{"export\tKEY", "v"}},
        {"export_upper_is_a_key", "EXPORT KEY=v", EnvPair{"EXPORT KEY", "v"}},
        {"export_as_key", "export=1", EnvPair{"export", "1"}},
        {"empty_value", "KEY=", EnvPair{"KEY", ""}},
        {"blank_value", "KEY=   ", EnvPair{"KEY", ""}},
        {"blanks_around", "  PORT = 4100  ", EnvPair{"PORT", "4100"}},
        {"tabs_and_wide_blanks_around", "\tA\xe3\x80\x80=\xc2\xa0 b \xe3\x80\x80", EnvPair{"A", "b"}},
        {"carriage_return_trimmed", "KEY=v\r", EnvPair{"KEY", "v"}},
        {"mismatched_quotes", "KEY=\"abc'", EnvPair{"KEY", "\"abc'"}},
        {"mismatched_quotes_other_way", "KEY='abc\"", EnvPair{"KEY", "'abc\""}},
        {"lone_double_quote", "KEY=\"", EnvPair{"KEY", "\""}},
        {"lone_single_quote", "KEY='", EnvPair{"KEY", "'"}},
        {"empty_double_quotes", "KEY=\"\"", EnvPair{"KEY", ""}},
        {"empty_single_quotes", "KEY=''", EnvPair{"KEY", ""}},
        {"single_quotes", "KEY='single'", EnvPair{"KEY", "single"}},
        {"blanks_inside_quotes_kept", "KEY=\"  spaced  \"", EnvPair{"KEY", "  spaced  "}},
        {"quotes_then_blanks", "KEY= \"q\" ", EnvPair{"KEY", "q"}},
        {"only_outer_pair_removed", "KEY=\"'x'\"", EnvPair{"KEY", "'x'"}},
        {"inner_quote_kept", "KEY=\"a\"b\"", EnvPair{"KEY", "a\"b"}},
        {"no_unescaping", "KEY=\"a\\nb\\\"\"", EnvPair{"KEY", "a\\nb\\\""}},
        {"quote_only_at_start", "KEY=\"abc", EnvPair{"KEY", "\"abc"}},
        {"hash_inside_value", "KEY=a#b", EnvPair{"KEY", "a#b"}},
        {"trailing_comment_is_value", "KEY=value # note", EnvPair{"KEY", "value # note"}},
        {"hash_inside_quotes", "KEY=\"x # y\"", EnvPair{"KEY", "x # y"}},
        {"first_equals_splits", "KEY=a=b=c", EnvPair{"KEY", "a=b=c"}},
        {"hash_in_key", "K#=v", EnvPair{"K#", "v"}},
        {"inner_blank_in_key", "MY KEY=v", EnvPair{"MY KEY", "v"}},
        {"utf8_value", "NAME=\xe4\xb8\xad\xe6\x96\x87", EnvPair{"NAME", "\xe4\xb8\xad\xe6\x96\x87"}},
    };
    for (const auto& c : cases) {
        auto got = lumevra::backend::parse_env_line(c.line);
        // Presence is compared first and stops the case on a mismatch, so c.expected is
        // dereferenced only when both sides hold a pair.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->key, c.expected->key) << c.name;
            EXPECT_EQ(got->value, c.expected->value) << c.name;
        }
    }
}

// The pairs are flattened into standard pairs, which gtest can compare and print element by
// element.
std::vector<std::pair<std::string, std::string>> flat(const std::vector<EnvPair>& pairs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : pairs) out.emplace_back(p.key, p.value);
    return out;
}

// The file is split at '\n' and each line goes through the line parser. Every pair is kept in file
// order, duplicate keys included, so a later duplicate does not replace an earlier one. A \r is
// dropped only at a line's end, so "A=x\ry" keeps it. The last line needs no newline.
TEST(SupervisorEnvFile, FileTable) {
    using Pairs = std::vector<EnvPair>;
    struct Case {
        const char* name;
        std::string text;
        Pairs expected;
    };
    const Case cases[] = {
        {"four_lines", "export API_KEY=\"abc\"\n# comment\nPORT = 4100\nNOEQUALS\n",
         {{"API_KEY", "abc"}, {"PORT", "4100"}}},
        {"empty", "", {}},
        {"blank_lines", "\n\n\r\n", {}},
        {"comments_only", "# one\n  # two\n", {}},
        {"crlf", "A=1\r\nB='2'\r\nC=\"3\"\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"no_final_newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"no_final_newline_crlf_before", "A=1\r\nB=2\r", {{"A", "1"}, {"B", "2"}}},
        {"duplicates_kept_in_order", "K=1\nJ=x\nK=2\n", {{"K", "1"}, {"J", "x"}, {"K", "2"}}},
        {"carriage_return_inside_kept", "A=x\ry\n", {{"A", "x\ry"}}},
        {"quote_before_crlf", "A='x'\r\n", {{"A", "x"}}},
        {"skipped_lines_between", "=x\nexport\nA=1\n\nB=\n", {{"A", "1"}, {"B", ""}}},
        {"single_line", "ONLY=one", {{"ONLY", "one"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(flat(lumevra::backend::parse_env_file(c.text)), flat(c.expected)) << c.name;
}

const std::string kR = "\xef\xbf\xbd";  // U+FFFD

// Valid sequences and NUL bytes pass unchanged. A sequence that starts well but is cut short
// becomes one replacement character: "a\xe4\xb8" gives "a" plus one. A byte that cannot belong to
// any valid sequence becomes one replacement each, so the surrogate case gives three and the
// past-maximum case four. Decoding resumes at the next byte, so later valid text is kept.
TEST(SupervisorText, LossyUtf8Table) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "plain/path", "plain/path"},
        {"valid_multibyte", "\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9", "\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9"},
        {"lone_ff", "\xff", kR},
        {"ff_between_text", "a\xff" "b", "a" + kR + "b"},
        {"lone_continuation", "\x80", kR},
        {"truncated_three_byte_at_end", "a\xe4\xb8", "a" + kR},
        {"truncated_four_byte_then_ascii", "\xf0\x9f\x98" "A", kR + "A"},
        {"lead_then_ascii", "\xc3" "a", kR + "a"},
        {"surrogate", "\xed\xa0\x80", kR + kR + kR},
        {"overlong_slash", "\xc0\xaf", kR + kR},
        {"overlong_three_byte", "\xe0\x80\xaf", kR + kR + kR},
        {"past_u10ffff", "\xf4\x90\x80\x80", kR + kR + kR + kR},
        {"lead_f5", "\xf5\x80", kR + kR},
        {"two_truncated_in_a_row", "\xe4\xb8\xe4\xb8", kR + kR},
        {"valid_after_invalid", "\xff\xe4\xb8\xad", kR + "\xe4\xb8\xad"},
        {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(lumevra::to_utf8_lossy(c.bytes), c.expected) << c.name;
}

// trim_ws removes ASCII whitespace and the Unicode blanks named in the cases (ideographic,
// no-break, next-line, narrow no-break, line separator and others) from both ends only; inner ones
// are kept. Zero-width space, the Mongolian vowel separator and ASCII separator controls are not
// trimmed. A lone lead byte that only resembles the start of a no-break space stays, as the last
// case shows.
TEST(SupervisorText, TrimWhiteSpaceTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii_blanks", " \t\n\v\f\r a b \r\n\t ", "a b"},
        {"ideographic_space", "\xe3\x80\x80x\xe3\x80\x80", "x"},
        {"no_break_space", "\xc2\xa0x\xc2\xa0", "x"},
        {"mixed_run", "\xe3\x80\x80 \xc2\xa0\tx \xe2\x80\xa8\xe2\x80\x83", "x"},
        {"next_line", "\xc2\x85x", "x"},
        {"medium_math_space", "\xe2\x81\x9fx", "x"},
        {"narrow_no_break", "x\xe2\x80\xaf", "x"},
        {"inner_kept", "a\xe3\x80\x80 b", "a\xe3\x80\x80 b"},
        {"all_blank", " \xe3\x80\x80\xc2\xa0 ", ""},
        {"zero_width_space_is_not_blank", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
        {"mongolian_vowel_separator_is_not_blank", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
        {"file_separator_is_not_blank", "\x1cx\x1f", "\x1cx\x1f"},
        {"nbsp_lookalike_bytes_not_trimmed", "\xc2" "x", "\xc2" "x"},
    };
    // The result is wrapped in std::string before comparison.
    for (const auto& c : cases) EXPECT_EQ(std::string(lumevra::trim_ws(c.in)), c.expected) << c.name;
}

}  // namespace
