/*
 * Runs file, engine and model downloads against a local fake HTTP server and checks the returned
 * result, the files left on disk, the logged lines and the events sent to a sink. The base fixture
 * gives each test its own folder tree, points HOME at it and builds requests and configs aimed at
 * the server; the derived fixtures add a ready engine archive or just a suite name. Engine and
 * model tests go through the same part-file, digest and rename steps that the plain file tests
 * check alone. The event log, the environment and the resource limits belong to the whole process,
 * so tests mark their place in the log and undo what they change.
 */
#include "download/downloader.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>

#include "config/recent_events.h"
#include "config/settings.h"
#include "config/settings_commands.h"
#include "download/zip_fixture.h"
#include "engine/locator.h"
#include "support/fake_http.h"
#include "support/recording_sink.h"
#include "support/special_files.h"

namespace fs = std::filesystem;

namespace zirv {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// Returns the digest as 64 lower-case hex digits, high half of a byte first: 0xe3 gives digits[14]
// and digits[3], so "e3". The comparisons with the downloader's result and its log line are exact,
// so case and order matter.
std::string sha256_hex(const std::string& data) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A fixed-length reply whose body is sent in pieces, each later piece only once `sink` holds a
// progress event for every piece before it (so each piece must change the whole percent). Pieces
// sent on a timer reach a busy client as one read, and with it as one event.
FakeReply pieces(const std::vector<std::string>& parts, const test::RecordingSink& sink) {
    // The announced length is the sum of the parts, so the client knows the size from the start
    // and can work out percents.
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    FakeReply r;
    // The headers and the first part leave together with no condition, because no event can exist
    // before the first body bytes arrive. `parts` must therefore hold at least one element.
    r.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + parts[0]});
    for (size_t i = 1; i < parts.size(); ++i)
        r.steps.push_back({parts[i], 0ms, [&sink, i] { return sink.wait_for(i, "download-progress"); }});
    return r;
}

// The recent-events log is process-wide: each test looks only at the lines after its own marker.
const char* kMarker = "test: start";

// Looks for an exact line, not a substring. Both searches run from the newest line backwards: the
// first stops at the latest marker, the second covers just the lines after it. If the marker is no
// longer in the log, `start` is rend() and the whole log is searched.
bool has_event(const std::string& line) {
    auto lines = recent_events_snapshot();
    auto start = std::find(lines.rbegin(), lines.rend(), kMarker);
    return std::find(lines.rbegin(), start, line) != start;
}

// Gives a test a private folder, a sink that records events, and requests and configs that stay
// inside that folder.
class Downloads : public testing::Test {
protected:
    // The process id and the test name keep parallel runs and different tests apart. HOME is
    // redirected as well, since the default config derives its application folder from it; without
    // that a test could touch the user's real files.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zirv-dl-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run that had the same process id may have left a folder here, and its contents
        // would upset the checks for absent files.
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp");
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        // Must be logged before the test body runs, since has_event counts only what follows the
        // latest marker.
        record_recent_event(kMarker);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The label "base" is what shows up in the digest log line and in the progress events. The 60s
    // stall limit is long enough not to interfere; the stall test lowers it.
    DownloadRequest request(const std::string& url, const fs::path& dest) {
        return DownloadRequest{url, dest, "model", "base", &sink_, 60s};
    }

    // Points both the release host and the model base at the fake server. No engine digest is set
    // here, so an engine download with this config is refused until a test adds one.
    DownloadConfig config(const FakeHttpServer& server) {
        DownloadConfig c;
        c.release_host = server.origin();
        c.model_base = server.origin() + "/owner/repo";
        c.app_dir = root_ / ".zirv";
        c.temp_dir = root_ / "tmp";
        return c;
    }

    // Parses the recorded payloads back into structs, in the order they were sent. A missing key
    // reads as null and its conversion throws, so a malformed payload fails the test instead of
    // passing as a default value.
    std::vector<DownloadProgress> progress() const {
        std::vector<DownloadProgress> out;
        for (const auto& e : sink_.named("download-progress")) {
            auto j = nlohmann::json::parse(e.payload);
            out.push_back({j["kind"], j["label"], j["received"], j["total"], j["percent"]});
        }
        return out;
    }

    fs::path root_;
    test::RecordingSink sink_;
};

// Only the last extension is replaced, so archive.tar.gz becomes archive.tar.part. A name that
// merely starts with a dot has no extension in std::filesystem terms, so ".bin" gets ".part"
// appended, just like "noext".
TEST(PartPath, LastExtensionBecomesPart) {
    struct Case {
        const char* dest;
        const char* part;
    };
    for (const auto& c : {Case{"/m/ggml-small.bin", "/m/ggml-small.part"},
                          Case{"/t/zirv-whisper-bin-x64.zip", "/t/zirv-whisper-bin-x64.part"},
                          Case{"/t/archive.tar.gz", "/t/archive.tar.part"}, Case{"/t/noext", "/t/noext.part"},
                          Case{"/t/.bin", "/t/.bin.part"}}) {
        EXPECT_EQ(part_path(c.dest), fs::path(c.part));
    }
}

// Compares the raw text, because parsing it first would hide a change in key order.
TEST(ProgressJson, KeysInOrder) {
    EXPECT_EQ(download_progress_json({"model", "base", 5, 1000, 0}),
              R"({"kind":"model","label":"base","received":5,"total":1000,"percent":0})");
}

TEST_F(Downloads, KnownSizeSendsChangingPercentsEndingAt100) {
    // The sizes are chosen for their percents: after 5 of 1000 bytes the whole percent is 0, after
    // 500 it is 50, and after 1000 it is 100. Each piece thus changes the value, which the waits
    // in pieces() rely on.
    std::string body = std::string(5, 'a') + std::string(495, 'b') + std::string(500, 'c');
    FakeHttpServer server([&](const FakeRequest& r) {
        // The download starts at a redirect, so success also shows that redirects are followed.
        if (r.target == "/start") return test::redirect(302, "/file");
        return pieces({body.substr(0, 5), body.substr(5, 495), body.substr(500)}, sink_);
    });
    fs::path dest = root_ / "models" / "ggml-base.bin";
    auto r = download_file(request(server.url("/start"), dest));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, sha256_hex(body));
    EXPECT_EQ(test::read_bytes(dest), body);
    EXPECT_FALSE(fs::exists(part_path(dest)));
    EXPECT_TRUE(has_event("download: base sha256=" + sha256_hex(body)));
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "ZIRV");

    auto events = progress();
    // The count is a lower bound because one piece may reach the client in several reads, each of
    // which can add an event.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().percent, 0);
    EXPECT_EQ(events.front().received, 5u);
    // An event is due only when the whole percent differs from the one before, so neighbours must
    // not be equal.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i].percent, events[i - 1].percent);
    EXPECT_EQ(events.back().percent, 100);
    EXPECT_EQ(events.back().received, 1000u);
    for (const auto& e : events) {
        EXPECT_EQ(e.total, 1000u);
        EXPECT_EQ(e.kind, "model");
        EXPECT_EQ(e.label, "base");
    }
}

TEST_F(Downloads, UnknownSizeSendsOneEventAndEmptyBodySendsNone) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/empty") return test::reply(200, "");
        // A chunked reply carries no length, so total and percent both stay 0. The percent never
        // changes after the first event, so the chunks "defg" and "hi" add none, and the single
        // event shows the 3 bytes of "abc". The pause keeps the chunks from arriving as one read.
        return test::chunked_reply(200, {"abc", "defg", "hi"}, 30ms);
    });
    fs::path dest = root_ / "d" / "chunked.bin";
    ASSERT_TRUE(download_file(request(server.url("/chunked"), dest)).ok());
    EXPECT_EQ(test::read_bytes(dest), "abcdefghi");
    auto events = progress();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].total, 0u);
    EXPECT_EQ(events[0].percent, 0);
    EXPECT_EQ(events[0].received, 3u);

    // Drops the event of the chunked download, so the emptiness check below covers the second
    // download alone.
    sink_.clear();
    fs::path empty = root_ / "d" / "empty.bin";
    auto r = download_file(request(server.url("/empty"), empty));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
    // The digest is spelled out as a literal, so this check does not depend on sha256_hex.
    EXPECT_EQ(*r, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Downloads, FailuresAndWhatTheyLeave) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/missing") return test::reply(404, "not here");
        if (r.target == "/teapot") return test::reply(599, "");
        // Announces 100 bytes, sends 10, closes.
        return FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}}, false};
    });

    // The parent folder does not exist yet. That it is still absent after the 404 shows that the
    // status is checked before anything is created on disk.
    fs::path fresh = root_ / "new" / "ggml-x.bin";
    auto missing = download_file(request(server.url("/missing"), fresh));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "ダウンロードに失敗しました（404 Not Found）");
    EXPECT_FALSE(fs::exists(root_ / "new"));
    auto teapot = download_file(request(server.url("/teapot"), fresh));
    ASSERT_FALSE(teapot.ok());
    // 599 has no registered reason phrase, so the message carries a placeholder where "Not Found"
    // stood for 404.
    EXPECT_EQ(teapot.error(), "ダウンロードに失敗しました（599 <unknown status code>）");

    // With an older file at the destination, a transfer cut after 10 of 100 bytes must leave that
    // file alone. The bytes received so far stay in the part file, which is renamed only after a
    // complete body.
    fs::path dest = root_ / "ggml-old.bin";
    test::write_bytes(dest, "old model");
    auto cut = download_file(request(server.url("/cut"), dest));
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().starts_with("受信中にエラー: ")) << cut.error();
    EXPECT_EQ(test::read_bytes(dest), "old model");
    EXPECT_EQ(test::read_bytes(part_path(dest)), "0123456789");

    // Declared outside the block so that it outlives the server. Once the block ends nothing
    // listens on that port, and a connection to it is refused at once.
    int port;
    {
        FakeHttpServer gone([](const FakeRequest&) { return test::reply(200, ""); });
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    auto refused = download_file(request(url, dest));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "接続できません: error sending request for url (" + url + ")");
}

TEST_F(Downloads, RenameFailureStillLogsTheDigestAndPartFileDoesNotFollowLinks) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "data"); });
    // A file cannot be renamed onto a folder, so the transfer succeeds and just the last step
    // fails. The digest line is still in the log, which shows that it is written before the
    // rename.
    fs::path dir_dest = root_ / "occupied.bin";
    fs::create_directories(dir_dest / "inside");
    auto r = download_file(request(server.url("/f"), dir_dest));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("保存に失敗: ")) << r.error();
    EXPECT_TRUE(has_event("download: base sha256=" + sha256_hex("data")));

    fs::path outside = root_ / "victim.txt";
    test::write_bytes(outside, "keep");
    fs::path dest = root_ / "linked.bin";
    // The link sits exactly where the part file will be opened. If the open followed it, the
    // download would overwrite victim.txt; instead creation fails and "keep" survives.
    fs::create_symlink(outside, part_path(dest));
    auto l = download_file(request(server.url("/f"), dest));
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().starts_with("ファイルを作れません: ")) << l.error();
    EXPECT_EQ(test::read_bytes(outside), "keep");
}

TEST_F(Downloads, StalledTransferEndsWithTheReceiveError) {
    FakeHttpServer server([](const FakeRequest&) {
        // The closing `true` keeps the connection open after 4 of 100 bytes, unlike the `false` in
        // the cut-off reply above. The client sees neither data nor an end, so only its own limit
        // can finish the call.
        return FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123"}}, true};
    });
    DownloadRequest req = request(server.url("/f"), root_ / "stall.bin");
    // Shortens the limit so that the test ends after about a second of silence rather than a
    // minute.
    req.stall_limit = 1s;
    auto r = download_file(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("受信中にエラー: ")) << r.error();
}

TEST_F(Downloads, SecondDownloadToTheSameDestinationIsRefused) {
    std::promise<void> go;
    auto released = go.get_future().share();
    FakeHttpServer server([&](const FakeRequest&) {
        // Holds the reply back until the test sets `go`, which keeps the first download in
        // progress while the second one is tried.
        released.wait();
        return test::reply(200, "payload");
    });
    fs::path dest = root_ / "same.bin";
    // Needs std::launch::async: a deferred task would not start before get(), and the loop that
    // waits for the first request would never end.
    auto first = std::async(std::launch::async, [&] { return download_file(request(server.url("/f"), dest)); });
    while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
    auto second = download_file(request(server.url("/f"), dest));
    // Releases the server before any assertion. ASSERT returns from the test on failure, and the
    // destructor of `first` would then wait forever for a download whose reply is still held back.
    go.set_value();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "すでにダウンロード中です: " + dest.string());
    auto r = first.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_bytes(dest), "payload");
    // One request in total: the second call was turned away before it reached the server.
    EXPECT_EQ(server.request_count(), 1u);
}

// Adds a small engine archive, kept in memory as the body the server sends.
class EngineDownload : public Downloads {
protected:
    void SetUp() override {
        Downloads::SetUp();
        // The third value is a Unix mode, file type and permissions together: 040755 is a folder,
        // 0100755 an executable file, 0100644 a plain one. A later test needs the extracted
        // whisper-cli to be executable.
        test::write_zip(root_ / "engine.zip", {{"Release/", "", 040755},
                                               {"Release/whisper-cli", "#!/bin/sh\necho engine\n", 0100755},
                                               {"Release/ggml.so", std::string(5000, 'x'), 0100644}});
        zip_ = test::read_bytes(root_ / "engine.zip");
    }

    // Records the digest of `body` for both the CPU and the GPU archive. Pass the bytes the server
    // will send to get past the digest check; other bytes make the download fail with a mismatch.
    DownloadConfig pinned(const FakeHttpServer& server, const std::string& body) {
        DownloadConfig c = config(server);
        c.engine_sha256["whisper-bin-linux-x64.zip"] = sha256_hex(body);
        c.engine_sha256["whisper-cublas-12.4.0-bin-linux-x64.zip"] = sha256_hex(body);
        return c;
    }

    std::string zip_;
};

TEST_F(EngineDownload, CpuBuildReplacesBinAndLeavesBinCuda) {
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, zip_); });
    DownloadConfig c = pinned(server, zip_);
    fs::create_directories(c.app_dir / "bin");
    // A file that is not in the archive: its disappearance shows that the folder is replaced as a
    // whole, not unpacked over. The bin-cuda file shows that the other build is left alone.
    test::write_bytes(c.app_dir / "bin" / "stray.txt", "old");
    fs::create_directories(c.app_dir / "bin-cuda");
    test::write_bytes(c.app_dir / "bin-cuda" / "keep.txt", "cuda");

    ASSERT_TRUE(download_engine(false, &sink_, c).ok());
    EXPECT_EQ(server.requests().at(0).target, "/ggml-org/whisper.cpp/releases/download/v1.9.1/whisper-bin-linux-x64.zip");
    EXPECT_FALSE(fs::exists(c.app_dir / "bin" / "stray.txt"));
    EXPECT_EQ(test::read_bytes(c.app_dir / "bin-cuda" / "keep.txt"), "cuda");
    // Neither name may remain after success: the part file was renamed to the archive, and the
    // archive was deleted once unpacked.
    EXPECT_FALSE(fs::exists(c.temp_dir / "zirv-whisper-bin-linux-x64.zip"));
    EXPECT_FALSE(fs::exists(c.temp_dir / "zirv-whisper-bin-linux-x64.part"));
    EXPECT_TRUE(has_event("download: CPU版 sha256=" + sha256_hex(zip_)));
    EXPECT_TRUE(has_event("download: whisper CPU版 を導入"));
    auto engine = find_engine(c.app_dir);
    ASSERT_TRUE(engine);
    // The archive keeps its files under Release/, so the engine has to be found one level below
    // bin.
    EXPECT_EQ(*engine, c.app_dir / "bin" / "Release" / "whisper-cli");
    EXPECT_EQ(::access(engine->c_str(), X_OK), 0);
    auto events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "engine-cpu");
    EXPECT_EQ(events.back().label, "CPU版");
}

TEST_F(EngineDownload, DefaultsUseTheBuildSettingsAndThePrivateTemporaryFolder) {
    DownloadConfig d = default_download_config();
    EXPECT_EQ(d.app_dir, root_ / ".zirv");
    EXPECT_TRUE(d.release_host.starts_with("https://"));
    EXPECT_TRUE(d.model_base.starts_with("https://"));
    // model_url appends "/resolve/main/...", so a trailing slash here would give a double one.
    EXPECT_FALSE(d.model_base.ends_with("/"));
    EXPECT_EQ(engine_url(d, false),
              d.release_host + "/ggml-org/whisper.cpp/releases/download/v1.9.1/whisper-bin-linux-x64.zip");
    EXPECT_EQ(model_url(d, "large-v3"), d.model_base + "/resolve/main/ggml-large-v3.bin?download=true");

    // A usable runtime folder is not where archives go: it lives in memory and is capped small.
    fs::create_directories(root_ / "run");
    // Owner-only permissions make this a runtime folder that could be used, so finding it empty at
    // the end means it was passed over and not merely rejected.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    std::optional<bool> part_in_private_folder;
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, zip_); });
    DownloadConfig c = pinned(server, zip_);
    // An empty temp_dir selects the private downloads folder below the application folder, the
    // case under test here.
    c.temp_dir.clear();
    const fs::path downloads = c.app_dir / "downloads";
    const fs::path archive = downloads / ("zirv-" + std::string(engine_build(false).archive));
    // Checks at the time of each event whether the part file exists, because after the install no
    // trace of its location is left. `seen` stays without a value if no event comes, and the later
    // comparison with true then fails too.
    struct Probe : EventSink {
        fs::path part;
        std::optional<bool>* seen;
        bool emit(std::string_view, std::string) override {
            *seen = fs::exists(part);
            return true;
        }
    } probe;
    probe.part = part_path(archive);
    probe.seen = &part_in_private_folder;
    auto r = download_engine(false, &probe, c);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The variable is removed before this line because a failing ASSERT leaves the test at once
    // and would hand the setting on to later tests.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(part_in_private_folder, true);
    EXPECT_EQ(fs::status(downloads).permissions(), fs::perms::owner_all) << "a folder of this user alone";
    EXPECT_FALSE(fs::exists(archive)) << "removed once installed";
    EXPECT_TRUE(fs::is_empty(root_ / "run"));

    // A downloads folder that others can enter is refused before anything is fetched.
    fs::permissions(downloads, fs::perms::all, fs::perm_options::replace);
    auto refused = download_engine(false, &probe, c);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "保存先を作れません: " + downloads.string() + ": not a private folder of this user");
    EXPECT_EQ(server.request_count(), 1u);
}

// The mirror image of the CPU case: a file in bin must survive while bin-cuda is created and
// filled.
TEST_F(EngineDownload, GpuBuildFillsBinCudaOnly) {
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, zip_); });
    DownloadConfig c = pinned(server, zip_);
    fs::create_directories(c.app_dir / "bin");
    test::write_bytes(c.app_dir / "bin" / "cpu.txt", "cpu");
    ASSERT_TRUE(download_engine(true, &sink_, c).ok());
    EXPECT_TRUE(server.requests().at(0).target.ends_with("/v1.9.1/whisper-cublas-12.4.0-bin-linux-x64.zip"));
    EXPECT_TRUE(fs::exists(c.app_dir / "bin-cuda" / "Release" / "whisper-cli"));
    EXPECT_EQ(test::read_bytes(c.app_dir / "bin" / "cpu.txt"), "cpu");
    EXPECT_EQ(progress().back().kind, "engine-gpu");
    EXPECT_TRUE(has_event("download: whisper GPU版 を導入"));
}

TEST_F(EngineDownload, UncheckedOrWrongArchivesInstallNothing) {
    std::string page = "<html>rate limited</html>";
    FakeHttpServer server([&](const FakeRequest& r) {
        // Only the GPU archive is missing on this server; the CPU archive arrives intact, so its
        // failure below comes from the digest alone.
        if (r.target.ends_with("whisper-cublas-12.4.0-bin-linux-x64.zip")) return test::reply(404, "");
        return test::reply(200, r.header("X-Page") ? page : zip_);
    });
    // Uses config() rather than pinned(), so the test starts with no digests and adds them one at
    // a time.
    DownloadConfig c = config(server);
    fs::create_directories(c.app_dir / "bin");
    test::write_bytes(c.app_dir / "bin" / "old.txt", "installed");
    auto untouched = [&] { return test::read_bytes(c.app_dir / "bin" / "old.txt") == "installed"; };

    EXPECT_FALSE(engine_download_offered(false, c));
    EXPECT_FALSE(engine_download_offered(true, c));
    auto no_pin = download_engine(false, &sink_, c);
    ASSERT_FALSE(no_pin.ok());
    EXPECT_EQ(no_pin.error(), "エンジンの検証用ハッシュがありません: whisper-bin-linux-x64.zip");
    // The missing digest is noticed before anything is fetched.
    EXPECT_EQ(server.request_count(), 0u);

    // A digest of other data: the build counts as offered, since a digest exists, but the
    // downloaded archive does not match it. The mismatch is found before the installed folder is
    // touched.
    c.engine_sha256["whisper-bin-linux-x64.zip"] = sha256_hex("something else");
    EXPECT_TRUE(engine_download_offered(false, c));
    EXPECT_FALSE(engine_download_offered(true, c)) << "one pin offers only its own build";
    auto wrong = download_engine(false, &sink_, c);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "エンジンのハッシュが一致しません: whisper-bin-linux-x64.zip");
    EXPECT_TRUE(untouched());

    // This digest is correct, so the 404 is what stops the GPU build, and bin-cuda is not even
    // created.
    c.engine_sha256["whisper-cublas-12.4.0-bin-linux-x64.zip"] = sha256_hex(zip_);
    auto missing = download_engine(true, &sink_, c);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "ダウンロードに失敗しました（404 Not Found）");
    EXPECT_FALSE(fs::exists(c.app_dir / "bin-cuda"));
    EXPECT_FALSE(has_event("download: whisper GPU版 を導入"));
    EXPECT_TRUE(untouched());
}

TEST_F(EngineDownload, ExtractionFailuresKeepTheTemporaryArchive) {
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, "<html>error page</html>"); });
    // The digest matches the HTML page, so the check passes and the failure comes from the
    // extraction step. A mismatch would have ended the call earlier, with another message.
    DownloadConfig c = pinned(server, "<html>error page</html>");
    fs::create_directories(c.app_dir / "bin");
    test::write_bytes(c.app_dir / "bin" / "old.txt", "installed");
    auto r = download_engine(false, &sink_, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "zipを読めません: invalid Zip archive: Could not find EOCD");
    // The archive is read before the old folder is removed, so an unreadable one does not cost the
    // user the installed engine.
    EXPECT_EQ(test::read_bytes(c.app_dir / "bin" / "old.txt"), "installed");
    EXPECT_TRUE(fs::exists(c.temp_dir / "zirv-whisper-bin-linux-x64.zip"));

    // A plain file where the engine folder belongs stays and fails the removal.
    test::write_bytes(root_ / "arch.zip", zip_);
    test::write_bytes(root_ / "plain", "file");
    auto blocked = extract_engine_zip(root_ / "arch.zip", root_ / "plain");
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("古いフォルダを消せません: ")) << blocked.error();
    EXPECT_EQ(test::read_bytes(root_ / "plain"), "file");

    auto absent = extract_engine_zip(root_ / "none.zip", root_ / "x");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), "zipを開けません: No such file or directory");

    // Entries are unpacked in order: ok.txt is written, then the path that climbs out of the
    // folder ends the extraction. What was unpacked before the bad entry stays, and nothing
    // appears outside `out`.
    test::write_zip(root_ / "bad.zip", {{"ok.txt", "1"}, {"../escape.txt", "2"}});
    auto climbing = extract_engine_zip(root_ / "bad.zip", root_ / "out");
    ASSERT_FALSE(climbing.ok());
    EXPECT_EQ(climbing.error(), "zipの展開に失敗: invalid Zip archive: Invalid file path");
    EXPECT_TRUE(fs::exists(root_ / "out" / "ok.txt"));
    EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
}

// The engine archive's part file and the downloaded archive itself: a FIFO or a folder in their
// place ends the command at once with the downloader's or the extraction's text.
TEST_F(EngineDownload, ASpecialFileInTheArchivesPlaceIsRefusedNeverAWait) {
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, zip_); });
    DownloadConfig c = pinned(server, zip_);
    const fs::path part = c.temp_dir / "zirv-whisper-bin-linux-x64.part";
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        // ENXIO is what a non-blocking open for writing reports for a FIFO without a reader, and
        // EISDIR is the error for a folder. The same text is expected when the archive is opened
        // for reading.
        const std::string system_text = std::strerror(kind == test::Special::fifo ? ENXIO : EISDIR);
        fs::remove_all(part);
        test::plant(part, kind);
        auto r = test::answer_within([&] { return download_engine(false, &sink_, c); }, {part});
        // An empty result means the call did not answer in time, so this check has to come before
        // r->ok().
        ASSERT_TRUE(r) << "download_engine waited on the " << test::special_name(kind);
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), "ファイルを作れません: " + system_text);
        EXPECT_FALSE(fs::exists(c.app_dir / "bin"));
        fs::remove_all(part);

        // Tests the extraction on its own, since download_engine would not get as far as opening
        // an archive of this kind.
        const fs::path archive = root_ / "special.zip";
        fs::remove_all(archive);
        test::plant(archive, kind);
        auto opened = test::answer_within([&] { return extract_engine_zip(archive, root_ / "out"); }, {archive});
        ASSERT_TRUE(opened) << "extract_engine_zip waited on the " << test::special_name(kind);
        ASSERT_FALSE(opened->ok());
        EXPECT_EQ(opened->error(), "zipを開けません: " + system_text);
        // The target folder is not created when the archive cannot be opened.
        EXPECT_FALSE(fs::exists(root_ / "out"));
    }
    // Nothing held the build's folder: the next call installs it.
    auto r = test::answer_within([&] { return download_engine(false, &sink_, c); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->error();
    EXPECT_TRUE(find_engine(c.app_dir).has_value());
}

// Adds nothing to the fixture; it gives the model tests a suite name of their own.
class ModelDownload : public Downloads {};

TEST_F(ModelDownload, RefusesNamesOutsideTheList) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "m"); });
    SharedSettings shared;
    // Names must match exactly: case is not folded and spaces are not trimmed, so "Small" and
    // "small " are both refused. The path-like "../small" must not get as far as building a file
    // name.
    for (const char* name : {"Small", " small", "small ", "tiny", "../small", ""}) {
        auto r = download_model(name, shared, &sink_, config(server));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("未知のモデルです: ") + name);
    }
    EXPECT_EQ(server.request_count(), 0u);
    for (const char* name : {"base", "small", "medium", "large-v3", "large-v3-turbo"})
        EXPECT_TRUE(is_downloadable_model(name)) << name;
}

TEST_F(ModelDownload, SelectsTheModelOnlyWhenTheConfiguredOneIsMissing) {
    FakeHttpServer server([](const FakeRequest& r) { return test::reply(200, "model:" + r.target); });
    DownloadConfig c = config(server);
    SharedSettings shared;
    // The defaults name "small", which is not on disk in this fresh folder. That is the condition
    // for switching to the model just downloaded.
    shared.value = default_settings();

    testing::internal::CaptureStdout();
    ASSERT_TRUE(download_model("base", shared, &sink_, c).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[config] 使用モデルを base に切り替えました\n");
    EXPECT_EQ(server.requests().at(0).target, "/owner/repo/resolve/main/ggml-base.bin?download=true");
    EXPECT_TRUE(fs::exists(models_dir(c.app_dir) / "ggml-base.bin"));
    EXPECT_EQ(shared.value.model, "base");
    auto changed = sink_.named("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    // The event carries the settings as they are after the switch, so a listener needs no further
    // query.
    EXPECT_EQ(changed[0].payload, settings_json(shared.value));
    EXPECT_NE(test::read_bytes(c.app_dir / "settings.json").find("\"model\": \"base\""), std::string::npos);
    auto lines = recent_events_snapshot();
    ASSERT_GE(lines.size(), 2u);
    // The digest line comes from the file download and the summary from the model step after it,
    // so they must be the last two lines in this order.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("download: base sha256="));
    EXPECT_EQ(lines.back(), "download: モデル base を取得");

    // base is configured and installed now: further downloads change nothing.
    sink_.clear();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(download_model("small", shared, &sink_, c).ok());
    ASSERT_TRUE(download_model("medium", shared, &sink_, c).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(shared.value.model, "base");
    EXPECT_TRUE(sink_.named("settings-changed").empty());
}

TEST_F(ModelDownload, FailedDownloadChangesNothing) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(404, ""); });
    SharedSettings shared;
    shared.value = default_settings();
    auto r = download_model("medium", shared, &sink_, config(server));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ダウンロードに失敗しました（404 Not Found）");
    EXPECT_EQ(shared.value.model, "small");
    // A failed status sends no event at all, neither progress nor a settings change.
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_FALSE(has_event("download: モデル medium を取得"));
}

// A part file that cannot be created fails the download with "ファイルを作れません:
// {}". A FIFO or a folder in its place is such a file: refused at once, never a wait, and left as it
// is; the destination is free again for the next download.
TEST_F(ModelDownload, ASpecialFileInThePartFilesPlaceIsRefusedNeverAWait) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "model"); });
    DownloadConfig c = config(server);
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        // Starts each round without a model. Otherwise the ggml-base.bin from the first round
        // would still be there and the check for its absence would fail in the second.
        fs::remove_all(c.app_dir);
        const fs::path part = models_dir(c.app_dir) / "ggml-base.part";
        test::plant(part, kind);
        SharedSettings shared;
        shared.value = default_settings();

        auto r = test::answer_within([&] { return download_model("base", shared, &sink_, c); }, {part});
        ASSERT_TRUE(r) << "download_model waited on the " << test::special_name(kind);
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), std::string("ファイルを作れません: ") +
                                  std::strerror(kind == test::Special::fifo ? ENXIO : EISDIR));
        EXPECT_FALSE(fs::exists(models_dir(c.app_dir) / "ggml-base.bin"));
        EXPECT_EQ(shared.value.model, "small");
        // symlink_status looks at the entry itself without opening it, so a FIFO cannot block the
        // test here.
        EXPECT_EQ(fs::symlink_status(part).type(),
                  kind == test::Special::fifo ? fs::file_type::fifo : fs::file_type::directory);

        fs::remove_all(part);
        // Repeats the same destination: had the refused call kept its claim on it, this one would
        // be told that a download is already running.
        auto again = test::answer_within([&] { return download_model("base", shared, &sink_, c); });
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->ok()) << again->error();
        EXPECT_EQ(test::read_bytes(models_dir(c.app_dir) / "ggml-base.bin"), "model");
    }
}

TEST_F(Downloads, FolderAndWriteFailuresNameTheSystemError) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, std::string(5000, 'm')); });

    // The part file's folder cannot be made: a plain file stands where a folder of its path belongs.
    test::write_bytes(root_ / "blocker", "file");
    // "blocker" is a file, so creating "blocker/models" fails with ENOTDIR.
    auto folder = download_file(request(server.url("/f"), root_ / "blocker" / "models" / "ggml-x.bin"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), std::string("保存先を作れません: ") + std::strerror(ENOTDIR));
    EXPECT_TRUE(sink_.events().empty());

    // A write that the system refuses (here: a file size limit) ends the transfer; the part file
    // keeps what was written and the destination is untouched.
    fs::path dest = root_ / "ggml-y.bin";
    test::write_bytes(dest, "old");
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
    // ignored, the write returns EFBIG instead, which is the error to be tested.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Lowers just the soft limit. The hard limit stays as it was, so the old value can be restored
    // without privileges.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto write = download_file(request(server.url("/f"), dest));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    // Limit and handler are already restored at this point, so a failing ASSERT cannot leave later
    // tests with a 1000-byte file limit.
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), std::string("書き込み失敗: ") + std::strerror(EFBIG));
    // Of the 5000 bytes sent, the first 1000 fit under the limit and remain in the part file.
    EXPECT_EQ(fs::file_size(part_path(dest)), 1000u);
    EXPECT_EQ(test::read_bytes(dest), "old");
    EXPECT_FALSE(has_event("download: base sha256=" + sha256_hex(std::string(5000, 'm'))));
}

TEST_F(ModelDownload, ModelsFolderThatCannotBeMadeFailsBeforeAnyTransfer) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "m"); });
    DownloadConfig c = config(server);
    fs::create_directories(c.app_dir);
    // Takes the name of the models folder with a plain file. Unlike download_file, which makes its
    // folder after the reply, download_model needs this one first, so the request count stays 0.
    test::write_bytes(c.app_dir / "models", "a file, not a folder");
    SharedSettings shared;
    shared.value = default_settings();
    auto r = download_model("base", shared, &sink_, c);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("保存先を作れません: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("保存先を作れません: ").size()) << "the system's reason follows";
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(shared.value.model, "small");
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ModelDownload, AFailedSaveOfTheSelectionStillSelectsTheModelForThisRun) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "m"); });
    DownloadConfig c = config(server);
    SharedSettings shared;
    shared.value = default_settings();
    // settings.json cannot be replaced: a folder with content stands at its name.
    fs::create_directories(c.app_dir / "settings.json");
    test::write_bytes(c.app_dir / "settings.json" / "keep", "x");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = download_model("base", shared, &sink_, c);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    // The message about the switch is printed to stdout only when the save succeeds; here a single
    // line on stderr takes its place.
    EXPECT_EQ(out, "");
    const std::string prefix = "[config] モデル切り替えの保存に失敗: ";
    ASSERT_TRUE(errors.starts_with(prefix)) << errors;
    EXPECT_TRUE(errors.ends_with("\n"));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Prefix and line break alone would be prefix.size() + 1 characters, so anything longer
    // contains a reason.
    EXPECT_GT(errors.size(), prefix.size() + 1) << "the save's error text follows";

    // The choice holds in memory although it was not saved, and listeners are still told about it.
    EXPECT_EQ(get_settings(shared).model, "base");
    auto changed = sink_.named("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, settings_json(shared.value));
    EXPECT_TRUE(fs::is_directory(c.app_dir / "settings.json"));
    EXPECT_EQ(test::read_bytes(c.app_dir / "settings.json" / "keep"), "x");
}

}  // namespace
}  // namespace zirv
