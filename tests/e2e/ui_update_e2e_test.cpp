// The update box in the real program, installed in the versions/current layout, against a fake
// update service: a newer version is found, installed and restarted into (exactly one instance
// afterwards); a package signed by a foreign key, a tampered package and a tampered trusted
// comment are refused with their texts and change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "download/zip_fixture.h"
#include "e2e/installed.h"
#include "support/fake_http.h"
#include "update/minisign.h"
#include "update/minisign_signer.h"
#include "util/version.h"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;

namespace {

// The version the fake service offers: newer than this build's.
constexpr char kNewer[] = ZIRV_E2E_V2;
// The launcher from make_package echoes this line, and the tests wait for it in the captured
// output of the process they started, where it appears even after that process has exited.
const std::string kStartedLine = std::string("[ui-e2e] version ") + kNewer + " started";

// The fake web service: sign-in, and the update service offering the newer version with `signature`.
class UpdateService {
public:
    // The handler captures `this`, so the service has to stay at one address for as long as the
    // server runs.
    UpdateService()
        : server_([this](const FakeRequest& r) { return answer(r); }) {}

    std::string base() { return server_.url(""); }
    // The doubled braces are literal text in the endpoint; the program fills them in, so a request
    // arrives as /api/update/linux/x86_64/ followed by the running version.
    std::map<std::string, std::string> env(const std::string& pubkey) {
        return {{"ZIRV_API_BASE", base()},
                {"ZIRV_TEST_UPDATE_ENDPOINT", server_.url("/api/update/{{target}}/{{arch}}/{{current_version}}")},
                {"ZIRV_TEST_UPDATE_PUBKEY", pubkey}};
    }
    // Package and signature change under one lock, so no reply sees half an offer. Call it before
    // the program checks for updates, because the record carries the signature and a later request
    // fetches the package.
    void offer(std::string package, std::string signature) {
        std::lock_guard lock(m_);
        package_ = std::move(package);
        signature_ = std::move(signature);
    }
    // Returns a copy made under the lock, since the server may still be adding requests while a
    // test reads the list.
    std::vector<std::string> targets() {
        std::lock_guard lock(m_);
        return targets_;
    }
    std::vector<std::string> accept_headers() {
        std::lock_guard lock(m_);
        return accept_;
    }

private:
    // Each request is recorded before it is dispatched, sign-in and unknown paths included, so
    // targets() holds more than update checks, while accept_ grows only for those. The lock is
    // held until the reply is built.
    FakeReply answer(const FakeRequest& r) {
        std::lock_guard lock(m_);
        targets_.push_back(r.target);
        if (auto signed_in = answer_sign_in(r)) return *signed_in;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (r.target.rfind("/api/update/", 0) == 0) {
            accept_.push_back(r.header("Accept").value_or(""));
            njson rec = {{"version", kNewer},
                        {"notes", "test release"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"url", server_.url("/pkg.zip")},
                        {"signature", signature_}};
            return reply(200, rec.dump(), {{"Content-Type", "application/json"}});
        }
        if (r.target == "/pkg.zip") return reply(200, package_, {{"Content-Type", "application/zip"}});
        return reply(404, R"({"error":"no"})");
    }

    std::mutex m_;
    std::string package_, signature_;
    std::vector<std::string> targets_, accept_;
    // Declared last so that the mutex and the fields answer() uses exist before the server does,
    // and outlive it on destruction.
    FakeHttpServer server_;
};

// The package of the newer version: a launcher that leaves its mark (with the arguments it was
// given) and runs the real program.
std::string make_package(const fs::path& dir, const fs::path& real_program) {
    // `$HOME`, `$*` and `$@` are expanded when the launcher runs. A start without arguments
    // appends the line "run:", one with --autostart "run:--autostart". exec replaces the shell, so
    // the real program keeps the launcher's process id and output.
    const std::string launcher = "#!/bin/sh\necho '" + kStartedLine + "'\necho \"run:$*\" >> \"$HOME/newer-runs\"\nexec '" +
                                 real_program.string() + "' \"$@\"\n";
    const fs::path zip = dir / "pkg.zip";
    // The modes are Unix file modes in octal: 0100000 marks a regular file, 0755 makes the
    // launcher executable and 0644 leaves VERSION as plain data.
    write_zip(zip, {{"zirv", launcher, 0100755}, {"VERSION", "0.2.0\n", 0100644}});
    std::string bytes = read_bytes(zip);
    fs::remove(zip);
    return bytes;
}

// Names the version's own folder and not the current one, so the path still means the old build
// after an update has switched versions.
fs::path old_program(const InstalledProgram& p) { return p.root() / "versions" / std::string(app_version()) / "zirv"; }

// A missing file counts as 0 lines, because getline fails at once on a stream that did not open.
size_t count_lines(const fs::path& p) {
    std::ifstream in(p);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Needs a fresh home: copy_file throws when the target already exists.
void prepare_ready_home(const fs::path& home) {
    const fs::path app = home / ".zirv";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "models");
    fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", app / "bin" / "whisper-cli");
    std::ofstream(app / "models" / "ggml-small.bin") << "model";
}

// A ready home with this build installed, and an update service that offers a newer version
// signed with the key the program trusts.
struct NewerVersionOffered {
    // The order matters: `program` is built from the home, the keys and the service, and is
    // destroyed before them, so the folder is removed last.
    TempHome home;
    MinisignKeys keys;
    UpdateService service;
    InstalledProgram program{home.path, service.env(keys.public_key_config())};

    NewerVersionOffered() {
        prepare_ready_home(home.path);
        program.place(std::string(app_version()), program_path());
        const std::string pkg = make_package(home.path, old_program(program));
        service.offer(pkg, keys.sign(pkg));
    }
};

TEST(UiUpdate, ANewerVersionIsInstalledAndRestartedIntoWithOneInstanceAfterwards) {
    NewerVersionOffered offered;
    // Binds by position to the members of `offered` without copying, so the names must follow
    // their declaration order.
    auto& [home, keys, service, program] = offered;

    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.open_update_box()) << program.js("return document.body.innerText;");
    EXPECT_EQ(program.signed_in_email(), kTestEmail);
    EXPECT_EQ(program.check_for_update(), std::string("更新する (v") + kNewer + ")");
    ASSERT_FALSE(service.targets().empty());
    // Comparing the whole vector also requires that exactly one update request has been made so
    // far.
    EXPECT_EQ(service.accept_headers(), std::vector<std::string>{"application/json"});
    // Sign-in requests are in the list too, so one matching target is enough.
    bool asked = false;
    for (const auto& t : service.targets()) asked |= t == "/api/update/linux/x86_64/" + std::string(app_version());
    EXPECT_TRUE(asked);

    program.press_install();
    // The old process ends with 0 once the new version is running.
    EXPECT_EQ(program.process().wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(program.process().out().wait_for(kStartedLine, std::chrono::seconds(30)));
    EXPECT_EQ(program.current(), fs::path("versions") / kNewer);
    // The launcher appends one line per start, so one line means the new version was started once.
    EXPECT_EQ(count_lines(home.path / "newer-runs"), 1u);

    // The new process serves the page; it is the only one running.
    ASSERT_TRUE(program.connect());
    ASSERT_TRUE(program.wait_loaded());
    EXPECT_EQ(program.running().size(), 1u);
    EXPECT_EQ(program.process().out().count("既に起動しているため"), 0u)
        << "the new process never took the old one for a running instance";
    EXPECT_TRUE(program.shot("update-restarted"));
}

// Started at login (hidden), shown by a second launch, updated from its window: the new version
// starts as a normal start does and its main window shows.
TEST(UiUpdate, AfterAnUpdateTheWindowOfAProgramStartedAtLoginShowsAgain) {
    constexpr char kMainTitle[] = "ZIRV";
    constexpr char kLoginStartLines[] = "[startup] 自動起動のため";
    NewerVersionOffered offered;
    auto& [home, keys, service, program] = offered;

    ASSERT_TRUE(program.start({"--autostart"})) << program.output();
    ASSERT_TRUE(wait_window_viewable(kMainTitle, false)) << "started at login, hidden";
    // Same program and environment as the running instance; this launch must end by itself with
    // code 0, leaving the first process to show its window.
    Ran shown = run_command({program.program().string()}, program.env(), std::chrono::seconds(30));
    ASSERT_EQ(shown.code, 0) << shown.out;
    ASSERT_TRUE(wait_window_viewable(kMainTitle, true)) << "a second launch shows the window";

    ASSERT_TRUE(program.open_update_box()) << program.js("return document.body.innerText;");
    EXPECT_EQ(program.check_for_update(), std::string("更新する (v") + kNewer + ")");
    program.press_install();
    EXPECT_EQ(program.process().wait_exit(std::chrono::seconds(60)), 0);
    ASSERT_TRUE(program.process().out().wait_for(kStartedLine, std::chrono::seconds(30)));
    ASSERT_TRUE(program.connect());
    ASSERT_TRUE(program.wait_loaded());
    // Comparing the whole file checks two things: a single start, and no arguments, since a
    // passed-on --autostart would read "run:--autostart".
    EXPECT_EQ(read_file(home.path / "newer-runs"), "run:\n") << "started without the login argument";
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true)) << "the new version's window shows";
    // The captured output covers both the old and the new process, so the expected count is 1 from
    // the first start, not 0.
    EXPECT_EQ(program.process().out().count(kLoginStartLines), 1u) << "only the first start was one at login:\n"
                                                                   << program.output();
    EXPECT_EQ(program.running().size(), 1u);
}

TEST(UiUpdate, RefusedPackagesShowTheirTextAndChangeNothing) {
    struct Case {
        const char* name;
        bool foreign_key, tamper_package, tamper_comment;
        std::string_view error;
    };
    const Case cases[] = {
        {"foreign key", true, false, false, update::kWrongKey},
        {"tampered package", false, true, false, update::kVerificationFailed},
        {"tampered trusted comment", false, false, true, update::kVerificationFailed},
    };
    // Each case gets its own home, keys and service, so nothing left by one refusal can affect the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        prepare_ready_home(home.path);
        MinisignKeys keys, foreign;
        UpdateService service;
        InstalledProgram program(home.path, service.env(keys.public_key_config()));
        program.place(std::string(app_version()), program_path());
        const std::string pkg = make_package(home.path, old_program(program));
        std::string served = pkg;
        // Flips one bit of the middle byte, for example 0x41 to 0x61, so the content always
        // differs while the size stays the same. The signature below is still made over the
        // untouched `pkg`.
        if (c.tamper_package) served[served.size() / 2] ^= 0x20;
        // The program is always configured with the public key of `keys`, so a signature by
        // `foreign` is well formed but comes from a key it does not trust.
        std::string signature = (c.foreign_key ? foreign : keys).sign(pkg, true, "file:a");
        if (c.tamper_comment) {
            // The signature travels as base64 of the whole minisign file, so it is decoded, edited
            // and encoded again. The package's own signature stays valid; only the one that also
            // covers the trusted comment no longer matches.
            std::string file = update::base64_decode(signature).value();
            file.replace(file.find("file:a"), 6, "file:b");
            signature = update::base64_encode(file);
        }
        service.offer(served, signature);

        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.open_update_box()) << program.js("return document.body.innerText;");
        EXPECT_EQ(program.signed_in_email(), kTestEmail);
        // The offer appears in all three cases; the refusal comes only after install is pressed.
        EXPECT_EQ(program.check_for_update(), std::string("更新する (v") + kNewer + ")");
        program.press_install();
        ASSERT_TRUE(program.wait_js("!!document.querySelector('.update-box .error')", std::chrono::seconds(60)))
            << program.js("return document.body.innerText;");
        EXPECT_EQ(program.js("return document.querySelector('.update-box .error').textContent;"), std::string(c.error));
        if (c.foreign_key) {
            EXPECT_TRUE(program.shot("update-foreign-key"));
        }

        EXPECT_EQ(program.current(), fs::path("versions") / std::string(app_version()));
        EXPECT_FALSE(fs::exists(program.root() / "versions" / kNewer));
        // Only the launcher creates this file, so its absence shows that the refused package never
        // ran.
        EXPECT_FALSE(fs::exists(home.path / "newer-runs"));
        // After a successful update the old process exits; after a refusal it has to keep running.
        EXPECT_TRUE(program.process().running());
        EXPECT_EQ(program.running().size(), 1u);
    }
}

}  // namespace
