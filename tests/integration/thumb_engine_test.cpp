// Thumbnails through the real ffmpeg on media made at test time, and through
// stand-in scripts where a test must decide what ffmpeg does: names, exact
// arguments, the caches, the failure table, batches, permits and threads.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/thumb_cmd.hpp"
#include "media_support.hpp"

namespace lumevra::media_testing {
namespace {

using media::ThumbEngine;
using media::thumb_file_name;

// Builds the answer text a successful extract is expected to carry: the file URL serialized as a
// compact JSON string, so the comparison includes the quotes around it.
std::string url_of(const stdfs::path& p) { return json_compact(json("file://" + p.string())); }

// Each test gets a fresh temporary directory. The engine writes into cache, and the script given
// as ffmpeg records each invocation's arguments under runs, so run_count is the number of times
// ffmpeg was launched.
class Thumbs : public ::testing::Test {
protected:
    TempDir dir;
    // The cache folder sits two levels below the temporary directory and is not created here, so a
    // test can check whether the engine ever created it.
    stdfs::path cache = dir / "cache/thumbs";
    stdfs::path runs = dir / "runs";

    // A stand-in that records its arguments, then runs `body`; `$out` is the
    // file it was told to write.
    stdfs::path script(const std::string& body) {
        stdfs::create_directories(runs);
        // `${@: -1}` is bash's last positional argument, and the engine passes the output path
        // last, as the argument test checks. The body runs only after the arguments are recorded,
        // so even a failing script counts as a run.
        return stand_in(dir / "ffmpeg", record_args(runs) + "\nout=\"${@: -1}\"\n" + body);
    }
    // Copies a known complete webp to the path ffmpeg was told to write, which makes the script
    // behave like a successful ffmpeg run.
    std::string good_copy() const { return "cp '" + Media::webp().string() + "' \"$out\""; }
    size_t run_count() const { return recorded_runs(runs).size(); }
};

TEST_F(Thumbs, RealFrameIsAWebpOfTheAskedWidthAndIsMadeOnce) {
    auto ffmpeg = counting_ffmpeg(dir / "ffmpeg", runs);
    const std::string src = Media::video().string();
    struct Case {
        json max_w;  // null for absent
        bool absent;
        uint32_t width;
    };
    // The cases run in order. An absent maxW means width 240. An explicit null maps to the same
    // 240 and the same file name. 100 gives a separate file. Each case builds a new engine, so its
    // memo starts empty and only the cache folder carries over.
    const Case cases[] = {{nullptr, true, 240}, {nullptr, false, 240}, {json(100), false, 100}};
    size_t expected_runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.absent ? "maxW absent" : "maxW " + c.max_w.dump());
        ThumbEngine engine(cache, ffmpeg);
        MediaApp app(&engine, nullptr);
        json args = {{"src", src}, {"tsMs", 1500}};
        if (!c.absent) args["maxW"] = c.max_w;
        const stdfs::path file = cache / thumb_file_name(src, 1500, c.width);
        auto first = app.call("thumb_extract_one", args);
        ASSERT_TRUE(first.ok) << first.text;
        // The run count traced through the cases: absent makes 1 run, null finds the 240 file
        // already on disk and stays at 1, and 100 makes the 2nd run.
        if (c.width == 240 && !c.absent) {
            // Null is the same request as absent: already made.
            EXPECT_EQ(run_count(), expected_runs);
        } else {
            EXPECT_EQ(run_count(), ++expected_runs);
        }
        EXPECT_EQ(first.text, url_of(file));
        EXPECT_TRUE(media::is_complete_webp(file));
        // The expected height is three quarters of the width, for example 240 gives 180 and 100
        // gives 75. This holds only because the scale filter keeps the aspect ratio of the test
        // video.
        EXPECT_EQ(picture_size(file), std::make_pair(int(c.width), int(c.width * 3 / 4)));
        // Again: from the memo, without ffmpeg.
        EXPECT_EQ(app.call("thumb_extract_one", args).text, first.text);
        // The repeated call was answered from the engine's memo, so no new ffmpeg run was
        // recorded.
        EXPECT_EQ(run_count(), expected_runs);
    }
    // The memo answers without looking at the file; a new engine finds the file.
    ThumbEngine engine(cache, ffmpeg);
    const stdfs::path file = cache / thumb_file_name(src, 1500, 240);
    // A new engine has an empty memo. It finds the 240 file in the cache folder and answers it
    // without running ffmpeg.
    EXPECT_EQ(engine.extract(src, 1500, 240).value(), file);
    EXPECT_EQ(run_count(), expected_runs);
    stdfs::remove(file);
    // After the file is removed, the same engine still answers its path from the memo and launches
    // nothing, because the memo never checks the disk.
    EXPECT_EQ(engine.extract(src, 1500, 240).value(), file);
    EXPECT_EQ(run_count(), expected_runs);
    // Nothing but finished images in the folder.
    EXPECT_EQ(all_files(cache), (std::vector<std::string>{thumb_file_name(src, 1500, 100)}));
}

TEST_F(Thumbs, ArgumentsAreExactlyTheEighteenWithAPrivateOutputName) {
    auto ffmpeg = script(good_copy());
    struct Case {
        uint64_t ts_ms;
        json max_w;  // absent when discarded
        bool absent;
        const char* seconds;
        const char* scale;
    };
    // tsMs becomes seconds with three decimals, for example 61234 gives "61.234" and 7 gives
    // "0.007". A maxW of 0 or 4096 goes into the scale filter unchanged, and a null or absent maxW
    // gives 240.
    const Case cases[] = {{1500, nullptr, true, "1.500", "scale=240:-1"},
                          {0, nullptr, false, "0.000", "scale=240:-1"},
                          {61234, 0, false, "61.234", "scale=0:-1"},
                          {7, 4096, false, "0.007", "scale=4096:-1"}};
    const std::string src = Media::video().string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The run records are cleared for each case, so the single recorded run belongs to this
        // case.
        stdfs::remove_all(runs);
        stdfs::create_directories(runs);
        ThumbEngine engine(cache, ffmpeg);
        MediaApp app(&engine, nullptr);
        json args = {{"src", src}, {"tsMs", c.ts_ms}};
        if (!c.absent) args["maxW"] = c.max_w;
        auto answer = app.call("thumb_extract_one", args);
        ASSERT_TRUE(answer.ok) << answer.text;
        auto all = recorded_runs(runs);
        ASSERT_EQ(all.size(), 1u);
        const auto& a = all[0];
        // The 17 fixed or derived arguments plus the output path make 18.
        ASSERT_EQ(a.size(), 18u);
        const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-y", "-ss", c.seconds,
                                               "-i", src, "-frames:v", "1", "-vf", c.scale,
                                               "-an", "-c:v", "libwebp", "-quality", "78"};
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 17), head);
        // ffmpeg writes a name of its own in the cache folder, still a .webp,
        // which becomes the answered file only once it is whole.
        const stdfs::path out = a[17];
        // Works out the width the engine should have used, so the expected final file name can be
        // computed.
        const uint32_t w = c.absent || c.max_w.is_null() ? 240 : c.max_w.get<uint32_t>();
        const stdfs::path file = cache / thumb_file_name(src, c.ts_ms, w);
        EXPECT_EQ(out.parent_path(), cache);
        EXPECT_EQ(out.extension(), ".webp");
        // The output path ffmpeg was given differs from the answered file and no longer exists
        // after the call. Only the final name exists.
        EXPECT_NE(out, file);
        EXPECT_FALSE(stdfs::exists(out));
        EXPECT_EQ(answer.text, url_of(file));
        EXPECT_TRUE(stdfs::exists(file));
    }
}

struct FailCase {
    const char* label;
    const char* body;       // the stand-in's behaviour after recording its arguments
    const char* error;      // the text after "ffmpeg exited ", or a whole text when it starts with '='
    // False only when the executable cannot be spawned at all, so the script never records a run.
    bool reaches_ffmpeg;
};

// Makes gtest print the case's label instead of the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ThumbFailures : public Thumbs, public ::testing::WithParamInterface<FailCase> {};

// After every failure the folder holds nothing a later call could answer,
// and the memo holds nothing: the next call tries again.
TEST_P(ThumbFailures, AnswerTheErrorAndLeaveNothingBehind) {
    const FailCase& c = GetParam();
    std::string body = c.body;
    // Replaces the 6-character marker with the path of a complete webp, so the cut outputs are
    // real prefixes of a valid image.
    if (auto at = body.find("@WEBP@"); at != std::string::npos) body.replace(at, 6, Media::webp().string());
    // "MISSING" selects a path with no file at all, so spawning ffmpeg fails before any script
    // runs.
    stdfs::path ffmpeg = body == "MISSING" ? dir / "no-ffmpeg" : script(body);
    const std::string src = Media::video().string();
    ThumbEngine engine(cache, ffmpeg);
    MediaApp app(&engine, nullptr);
    const stdfs::path file = cache / thumb_file_name(src, 2000, 240);
    std::string want = c.error[0] == '=' ? std::string(c.error + 1)
                                         : fmt::format("ffmpeg exited {} without producing {}", c.error, file.string());
    // Two attempts prove the failure was not remembered. Each attempt launches ffmpeg again, so
    // the run count is 1 and then 2.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        auto answer = app.call("thumb_extract_one", {{"src", src}, {"tsMs", 2000}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, want);
        // Partial, empty or invalid output must be removed, so a later call cannot answer it from
        // the cache.
        EXPECT_EQ(all_files(cache), std::vector<std::string>{});
        EXPECT_EQ(run_count(), c.reaches_ffmpeg ? attempt : 0u);
    }
    EXPECT_EQ(engine.memo_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThumbFailures,
    ::testing::Values(
        FailCase{"missing_ffmpeg", "MISSING", "=spawn ffmpeg: No such file or directory (os error 2)", false},
        FailCase{"exit_1", "exit 1", "Some(1)", true},
        FailCase{"exit_1_after_partial_output", "head -c 200 '@WEBP@' > \"$out\"; exit 1", "Some(1)", true},
        FailCase{"killed_by_a_signal", "kill -KILL $$", "None", true},
        FailCase{"exit_0_without_output", "exit 0", "Some(0)", true},
        FailCase{"exit_0_with_empty_output", ": > \"$out\"", "Some(0)", true},
        FailCase{"exit_0_with_a_cut_image", "head -c 300 '@WEBP@' > \"$out\"", "Some(0)", true},
        FailCase{"exit_0_with_something_else", "echo 'not an image' > \"$out\"", "Some(0)", true}),
    [](const auto& p) { return std::string(p.param.label); });

// A missing source is reported, and nothing is run or created, as long as no cached image exists
// for it. A cached image is answered even though its source is gone.
TEST_F(Thumbs, SourceChecksComeAfterTheCache) {
    auto ffmpeg = script(good_copy());
    ThumbEngine engine(cache, ffmpeg);
    MediaApp app(&engine, nullptr);
    const std::string missing = (dir / "gone.mp4").string();
    auto a = app.call("thumb_extract_one", {{"src", missing}, {"tsMs", 1}});
    EXPECT_EQ(a.text, "source not found: " + missing);
    // A NUL byte names no file, even when the part before it does.
    const std::string with_nul = Media::video().string() + std::string("\0.mp4", 5);
    a = app.call("thumb_extract_one", {{"src", with_nul}, {"tsMs", 1}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "source not found: " + with_nul);
    EXPECT_EQ(run_count(), 0u);
    // A failed source check does not create the cache folder.
    EXPECT_FALSE(stdfs::exists(cache));
    // A cached image is answered although its source is gone.
    stdfs::create_directories(cache);
    // Writes the image by hand under the name the engine derives for the missing source at 1 ms
    // and width 240. The null maxW in the request maps to that same width.
    const stdfs::path file = cache / thumb_file_name(missing, 1, 240);
    write_exact(file, read_all(Media::webp()));
    a = app.call("thumb_extract_one", {{"src", missing}, {"tsMs", 1}, {"maxW", nullptr}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, url_of(file));
    EXPECT_EQ(run_count(), 0u);
}

TEST_F(Thumbs, AFloodOnStandardErrorDoesNotHurt) {
    // Writes 4,000,000 bytes to stderr before producing the image. The child finishes only if its
    // stderr is consumed or discarded, so it is not left blocked on a full pipe. If the write
    // fails, the script exits 3 and the extract fails.
    auto ffmpeg = script("head -c 4000000 /dev/zero >&2 || exit 3\n" + good_copy());
    ThumbEngine engine(cache, ffmpeg);
    auto r = engine.extract(Media::video().string(), 0, 240);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(media::is_complete_webp(*r));
}

// Each script writes 100 bytes, leaves a started.<pid> marker, and waits until two markers exist.
// Both children are therefore running at the same time on the same key, each with its own
// temporary output.
TEST_F(Thumbs, ConcurrentMissesOnOneKeyBothAnswerTheWholeFile) {
    // Each run writes half, waits for the other to start, then finishes.
    auto ffmpeg = script("head -c 100 '" + Media::webp().string() + "' > \"$out\"\n"
                         "touch '" + (dir / "started.").string() + "'$$\n"
                         "while [ $(ls '" + dir.path().string() + "' | grep -c '^started') -lt 2 ]; do sleep 0.01; done\n" +
                         good_copy());
    // Two permits let both runs start. With one permit, the first run would wait forever for a
    // second marker.
    ThumbEngine engine(cache, ffmpeg, 2);
    const std::string src = Media::video().string();
    auto a = std::async(std::launch::async, [&] { return engine.extract(src, 9, 240); });
    auto b = std::async(std::launch::async, [&] { return engine.extract(src, 9, 240); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    EXPECT_EQ(*ra, *rb);
    // Two runs show that concurrent misses on one key are not merged. Both still answer the same
    // whole file, and only that file remains.
    EXPECT_EQ(run_count(), 2u);
    EXPECT_TRUE(media::is_complete_webp(*ra));
    EXPECT_EQ(read_all(*ra), read_all(Media::webp()));
    EXPECT_EQ(all_files(cache), std::vector<std::string>{ra->filename().string()});
}

TEST_F(Thumbs, BatchKeepsOrderAndAnswersEachRequestOnItsOwn) {
    auto ffmpeg = script(good_copy());
    ThumbEngine engine(cache, ffmpeg, 2);
    MediaApp app(&engine, nullptr);
    const std::string v = Media::video().string();
    const std::string missing = (dir / "missing.mp4").string();
    // Requests may be objects with snake_case fields or positional arrays of source, time and
    // width. The missing source is answered on its own. The first and last requests are identical.
    json reqs = json::array({{{"src", v}, {"ts_ms", 0}},
                             {{"src", missing}, {"ts_ms", 5}, {"max_w", nullptr}},
                             json::array({v, 500, 120}),
                             {{"src", v}, {"ts_ms", 0}}});
    auto a = app.call("thumb_extract_batch", {{"reqs", reqs}});
    ASSERT_TRUE(a.ok) << a.text;
    const std::string u0 = "file://" + (cache / thumb_file_name(v, 0, 240)).string();
    const std::string u2 = "file://" + (cache / thumb_file_name(v, 500, 120)).string();
    const std::string first = media::thumb_result_text({v, 0, u0, std::nullopt});
    EXPECT_EQ(a.text, "[" + first + "," +
                          media::thumb_result_text({missing, 5, std::nullopt, "source not found: " + missing}) + "," +
                          media::thumb_result_text({v, 500, u2, std::nullopt}) + "," + first + "]");
    // At least two runs, for the two distinct keys. The duplicate may run again if it was not
    // already cached when it started.
    EXPECT_GE(run_count(), 2u);

    // An empty batch answers an empty array.
    EXPECT_EQ(app.call("thumb_extract_batch", {{"reqs", json::array()}}).text, "[]");
}

TEST_F(Thumbs, MalformedBatchIsRefusedBeforeAnythingStarts) {
    auto ffmpeg = script(good_copy());
    ThumbEngine engine(cache, ffmpeg);
    MediaApp app(&engine, nullptr);
    const std::string v = Media::video().string();
    // One bad element, or a non-array, refuses the whole batch with the decoder's text. The
    // earlier valid element never runs and the cache folder is never created.
    const std::pair<json, const char*> cases[] = {
        {json::array({{{"src", v}, {"ts_ms", 0}}, {{"src", v}}}), "missing field `ts_ms`"},
        {json::array({{{"src", v}, {"ts_ms", 0}}, json::array({v, -1, nullptr})}),
         "invalid value: integer `-1`, expected u64"},
        {json::object(), "invalid type: map, expected a sequence"},
    };
    for (const auto& [reqs, reason] : cases) {
        auto a = app.call("thumb_extract_batch", {{"reqs", reqs}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, std::string("invalid args `reqs` for command `thumb_extract_batch`: ") + reason);
    }
    auto a = app.call("thumb_extract_batch", json::object());
    EXPECT_EQ(a.text, "invalid args `reqs` for command `thumb_extract_batch`: command thumb_extract_batch "
                      "missing required key reqs");
    EXPECT_EQ(run_count(), 0u);
    EXPECT_FALSE(stdfs::exists(cache));
}

TEST_F(Thumbs, ArgumentTextsOfTheSingleRequest) {
    ThumbEngine engine(cache, script(good_copy()));
    MediaApp app(&engine, nullptr);
    const std::pair<json, const char*> cases[] = {
        {json::object(), "invalid args `src` for command `thumb_extract_one`: command thumb_extract_one missing "
                         "required key src"},
        {{{"src", 5}, {"tsMs", 1}}, "invalid args `src` for command `thumb_extract_one`: invalid type: integer `5`, "
                                    "expected a string"},
        {{{"src", "/a"}, {"tsMs", -1}}, "invalid args `tsMs` for command `thumb_extract_one`: invalid value: "
                                        "integer `-1`, expected u64"},
        {{{"src", "/a"}, {"tsMs", 1.5}}, "invalid args `tsMs` for command `thumb_extract_one`: invalid type: "
                                         "floating point `1.5`, expected u64"},
        {{{"src", "/a"}, {"tsMs", 1}, {"maxW", 4294967296}},
         "invalid args `maxW` for command `thumb_extract_one`: invalid value: integer `4294967296`, expected u32"},
    };
    // Each decoding error names the argument and the reason, and nothing reaches ffmpeg.
    for (const auto& [args, text] : cases) EXPECT_EQ(app.call("thumb_extract_one", args).text, text);
    EXPECT_EQ(run_count(), 0u);
}

// Start and end marks of each run, in the order they happened.
std::vector<std::string> marks(const stdfs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(Thumbs, ABatchOfTenWithFourProcessorsRunsTwoAtATimeInRequestOrder) {
    const stdfs::path log = dir / "marks";
    // $6 is the seconds value after -ss, so each log line marks the start (S) or end (E) of one
    // request. The sleep makes runs overlap if the permits allow it.
    auto ffmpeg = script("echo \"S $6\" >> '" + log.string() + "'\nsleep 0.15\n" + good_copy() +
                         "\necho \"E $6\" >> '" + log.string() + "'");
    // permits_for(4) is asserted to give 2 permits.
    ThumbEngine engine(cache, ffmpeg, media::permits_for(4));
    ASSERT_EQ(engine.permits(), 2u);
    MediaApp app(&engine, nullptr);
    const std::string v = Media::video().string();
    json reqs = json::array();
    for (int i = 0; i < 10; ++i) reqs.push_back({{"src", v}, {"ts_ms", i * 1000}});
    auto a = app.call("thumb_extract_batch", {{"reqs", reqs}});
    ASSERT_TRUE(a.ok) << a.text;
    auto m = marks(log);
    ASSERT_EQ(m.size(), 20u);
    // Walks the marks in order, counting starts minus ends, to find the greatest number of runs at
    // once.
    int running = 0, peak = 0;
    std::vector<std::string> starts;
    for (const auto& line : m) {
        if (line[0] == 'S') {
            peak = std::max(peak, ++running);
            starts.push_back(line.substr(2));
        } else {
            --running;
        }
    }
    EXPECT_EQ(peak, 2);
    // Two lanes granted at nearly the same moment may start their children in
    // either order; otherwise requests start in the order they asked.
    ASSERT_EQ(starts.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // Finds where each request's seconds text appears among the starts. Each may be off by at
        // most one position from its request index.
        auto at = std::find(starts.begin(), starts.end(), media::seconds_text(i * 1000)) - starts.begin();
        EXPECT_LE(std::abs(int(at) - i), 1) << i;
    }
}

TEST_F(Thumbs, AWaiterIsServedBeforeAnyoneWhoAskedAfterIt) {
    // One permit: each run starts only when the one before has ended, so the
    // order of starts is the order of grants.
    const stdfs::path log = dir / "marks";
    const stdfs::path gate = dir / "gate";
    auto ffmpeg = script("echo \"S $6\" >> '" + log.string() + "'\n"
                         "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n" + good_copy());
    ThumbEngine engine(cache, ffmpeg, 1);
    GateOpener opener{gate};
    MediaApp app(&engine, nullptr);
    const std::string v = Media::video().string();
    // The first request runs; a batch of six waits behind it; then single
    // requests ask, one after the other, while the batch still waits.
    auto first = app.start("thumb_extract_one", {{"src", v}, {"tsMs", 0}});
    ASSERT_TRUE(eventually([&] { return run_count() == 1; }));
    json reqs = json::array();
    for (int i = 1; i <= 6; ++i) reqs.push_back({{"src", v}, {"ts_ms", i * 1000}});
    auto batch = app.start("thumb_extract_batch", {{"reqs", reqs}});
    // The batch's six requests queue behind the running one. Each later single request raises the
    // waiting count to 7, 8 and then 9 before the next one is sent.
    ASSERT_TRUE(eventually([&] { return engine.waiting() == 6; }));
    std::vector<std::shared_future<Outcome>> later;
    for (int i = 7; i <= 9; ++i) {
        later.push_back(app.start("thumb_extract_one", {{"src", v}, {"tsMs", i * 1000}}));
        ASSERT_TRUE(eventually([&] { return engine.waiting() == size_t(i); }));
    }
    // Opening the gate lets the runs proceed one at a time. Their start order is expected to be
    // exactly 0 through 9 seconds, the order in which they asked.
    write_exact(gate, "");
    ASSERT_TRUE(first.get().ok);
    ASSERT_TRUE(batch.get().ok);
    for (auto& l : later) ASSERT_TRUE(l.get().ok);
    std::vector<std::string> want;
    for (int i = 0; i <= 9; ++i) want.push_back("S " + media::seconds_text(i * 1000));
    EXPECT_EQ(marks(log), want);
}

// The threads of this process, from the kernel.
size_t thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

TEST_F(Thumbs, WaitingRequestsHoldNoThreadsAndOtherCommandsGoOn) {
    // Every run waits until the gate file exists.
    const stdfs::path gate = dir / "gate";
    auto ffmpeg = script("while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n" + good_copy());
    ThumbEngine engine(cache, ffmpeg, 1);
    GateOpener opener{gate};
    MediaApp app(&engine, nullptr);
    // A trivial async command to prove the dispatcher still answers while hundreds of thumbnail
    // requests are queued.
    app.app.dispatcher().add("ping", CommandKind::Async,
                             [](App&, const ArgDecoder&) -> Result<json> { return json("pong"); });
    const std::string v = Media::video().string();
    const size_t before = thread_count();

    // One request after the other, each once the one before is queued: a
    // worker that stayed blocked per waiting request would show as a new worker each time.
    std::vector<std::shared_future<Outcome>> singles;
    // Request 0 takes the permit and runs. Each following request i is confirmed queued, as
    // waiting()==i, before the next is sent. Request 99 makes 99 waiting.
    for (int i = 0; i < 100; ++i) {
        singles.push_back(app.start("thumb_extract_one", {{"src", v}, {"tsMs", i}}));
        ASSERT_TRUE(eventually([&] { return engine.waiting() == size_t(i); })) << i;
    }
    json reqs = json::array();
    for (int i = 100; i < 400; ++i) reqs.push_back({{"src", v}, {"ts_ms", i}});
    auto batch = app.start("thumb_extract_batch", {{"reqs", reqs}});
    // The batch adds 300 more to the queue, for 399 waiting.
    ASSERT_TRUE(eventually([&] { return engine.waiting() == 399u; }));
    // 399 requests wait and one ffmpeg runs; the command workers are free.
    EXPECT_EQ(run_count(), 1u);
    auto ping = app.call("ping", json::object(), std::chrono::seconds(5));
    EXPECT_EQ(ping.text, "\"pong\"");
    // With 399 requests waiting, the workers stay at most 4 and the process gains at most 6
    // threads. A waiting request holds no thread.
    EXPECT_LE(app.app.tasks().workers(), 4u);
    EXPECT_LE(thread_count(), before + 6);
    EXPECT_EQ(singles[99].wait_for(0s), std::future_status::timeout);

    write_exact(gate, "");
    for (auto& s : singles) ASSERT_TRUE(s.get().ok);
    auto b = batch.get();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(json::parse(b.text).size(), 300u);
    // Each of the 400 requests has a distinct time, so each launches ffmpeg once. Afterwards at
    // most one lane is left.
    EXPECT_EQ(run_count(), 400u);
    EXPECT_LE(engine.lanes(), 1u);
}

}  // namespace
}  // namespace lumevra::media_testing
