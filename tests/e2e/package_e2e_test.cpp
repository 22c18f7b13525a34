// The Linux package end to end. scripts/package packs this build's program (and a stand-in
// engine) into the install tree, and the same program built as two later versions into signed
// update packages; `install` puts this build's version into a private home; the installed
// program, started from its menu entry, installs its engine from the package's engine archive
// and then updates itself twice from a fake update host through the update box: each update
// lands in its own version folder, `current` follows, the program restarts from the new folder
// with one instance and says the new version, and the folder before is kept until the next
// update. `install` run while ZIRV runs never removes the folder it runs from, and its login
// entry keeps naming the current version. Packages signed with another key, or tampered with,
// change nothing. An update never takes back a newer version `install` put in place meanwhile;
// `install` stopped at any step leaves `current` on a whole version, and what it sets aside goes at
// the next start. The engine archive is the same bytes whenever it is packed, and a release
// record points only where the program downloads from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "download/zip_extract.h"
#include "e2e/installed.h"
#include "support/fake_http.h"
#include "update/minisign.h"
#include "util/version.h"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;
using namespace std::chrono_literals;

namespace {

constexpr char kEngineArchive[] = "whisper-bin-linux-x64.zip";
const std::string kV1{app_version()};  // this build's version: the one installed first
const std::string kV2 = ZIRV_E2E_V2, kV3 = ZIRV_E2E_V3;

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
    fs::path secret, public_file;
    std::string public_config;  // base64 of the public key file, as the program takes it
    static KeyPair make(const fs::path& dir, const std::string& name) {
        KeyPair k{dir / (name + ".key"), dir / (name + ".pub"), {}};
        Ran r = run_command({"/usr/bin/minisign", "-G", "-W", "-p", k.public_file.string(), "-s", k.secret.string()},
                            inherited_env());
        EXPECT_EQ(r.code, 0) << r.out;
        k.public_config = update::base64_encode(read_file(k.public_file));
        return k;
    }
};

// The fake hosts: sign-in, the update service offering whatever record is set, the packages
// under /dl/, and the engine's release archive.
class Hosts {
public:
    Hosts() : server_([this](const FakeRequest& r) { return answer(r); }) {}
    std::string url(const std::string& path) { return server_.url(path); }
    // Each replaces what an earlier test served at `path` (the hosts serve every test).
    void serve(const std::string& path, std::string bytes) {
        std::lock_guard lock(m_);
        stalled_.erase(path);
        files_[path] = std::move(bytes);
    }
    // Serves the head and the first half of `bytes` at `path`, then nothing more.
    void serve_stalled(const std::string& path, const std::string& bytes) {
        std::lock_guard lock(m_);
        files_.erase(path);
        stalled_[path] = bytes;
    }
    void offer(std::string record) {
        std::lock_guard lock(m_);
        record_ = std::move(record);
    }
    size_t requests_for(const std::string& path) {
        std::lock_guard lock(m_);
        return static_cast<size_t>(std::count(targets_.begin(), targets_.end(), path));
    }

private:
    FakeReply answer(const FakeRequest& r) {
        std::lock_guard lock(m_);
        targets_.push_back(r.target);
        if (auto signed_in = answer_sign_in(r)) return *signed_in;
        if (r.target.rfind("/api/update/", 0) == 0) {
            if (record_.empty()) return reply(204, "");
            return reply(200, record_, {{"Content-Type", "application/json"}});
        }
        if (auto f = files_.find(r.target); f != files_.end())
            return reply(200, f->second, {{"Content-Type", "application/octet-stream"}});
        if (auto f = stalled_.find(r.target); f != stalled_.end()) {
            FakeReply half = reply(200, f->second.substr(0, f->second.size() / 2), {{"Content-Type", "application/octet-stream"}});
            const std::string& head = half.steps[0].bytes;
            const std::string length = "Content-Length: " + std::to_string(f->second.size() / 2);
            half.steps[0].bytes.replace(head.find(length), length.size(), "Content-Length: " + std::to_string(f->second.size()));
            half.hang = true;
            return half;
        }
        return reply(404, "no");
    }

    std::mutex m_;
    std::string record_;
    std::map<std::string, std::string> files_, stalled_;
    std::vector<std::string> targets_;
    FakeHttpServer server_;
};

// What scripts/package wrote for one program.
struct Made {
    std::string version;
    fs::path tarball, update_zip, record;
    std::string update_bytes, record_text;
};

// Packages `program`, whose version names the package.
Made package(const fs::path& program, const std::string& version, const fs::path& out, const KeyPair* key,
             const std::string& url_base, const fs::path& engine = ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli") {
    std::vector<std::string> argv = {ZIRV_SOURCE_DIR "/scripts/package", "--program", program.string(),
                                     "--engine", engine.string(),
                                     "--out", (out / version).string(), "--work", (out / ("work-" + version)).string()};
    if (key) {
        argv.insert(argv.end(), {"--sign-key", key->secret.string(), "--url-base", url_base});
    }
    Ran r = run_command(argv, inherited_env());
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string name = "zirv-" + version + "-linux-x86_64";
    Made m;
    m.version = version;
    m.tarball = out / version / (name + ".tar.gz");
    m.update_zip = out / version / (name + ".zip");
    m.record = out / version / (name + ".json");
    EXPECT_TRUE(fs::is_regular_file(m.tarball)) << "no package named for " << version << ":\n" << r.out;
    EXPECT_EQ(read_file(out / ("work-" + version) / "tree" / name / "VERSION"), version + "\n");
    if (key) {
        m.update_bytes = read_file(m.update_zip);
        m.record_text = read_file(m.record);
        EXPECT_EQ(njson::parse(m.record_text, nullptr, false).value("version", ""), version) << m.record_text;
    }
    return m;
}

// The installed program of one private home; no home here has a model, so every start opens on
// the setup tab: once it shows, the start has chosen its tab and a tab chosen by the test stays.
class Installed : public InstalledProgram {
public:
    using InstalledProgram::InstalledProgram;
    bool wait_start_tab() {
        return wait_js("document.querySelector('.tabs button.active')?.dataset.tab === 'setup' && "
                       "!!document.querySelector('.setup [data-step=engine]')");
    }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Packages made once for all tests: this build's version to install, two later ones signed as
// updates (and as tarballs, for upgrades by hand).
class PackageE2e : public ::testing::Test {
protected:
    // Emptied for the next run of the suite (--gtest_repeat), which makes them again.
    static void TearDownTestSuite() {
        delete keys_;
        delete foreign_;
        delete hosts_;
        delete dir_;
        keys_ = foreign_ = nullptr;
        hosts_ = nullptr;
        dir_ = nullptr;
    }
    // Made by the first test that needs them, so that a failure to make them fails that test.
    void SetUp() override {
        if (!dir_) {
            ASSERT_GE(sodium_init(), 0);
            dir_ = new TempHome;
            hosts_ = new Hosts;
            keys_ = new KeyPair(KeyPair::make(dir_->path, "release"));
            foreign_ = new KeyPair(KeyPair::make(dir_->path, "foreign"));
            const fs::path out = dir_->path / "out";
            base_ = package(program_path(), kV1, out, nullptr, "");
            v2_ = package(ZIRV_E2E_PROGRAM_V2, kV2, out, keys_, hosts_->url("/dl"));
            v3_ = package(ZIRV_E2E_PROGRAM_V3, kV3, out, keys_, hosts_->url("/dl"));
            engine_zip_ = read_file(out / kV1 / kEngineArchive);
            hosts_->serve(std::string("/ggml-org/whisper.cpp/releases/download/v1.9.1/") + kEngineArchive,
                          engine_zip_);
        }
        hosts_->offer("");
        ASSERT_TRUE(fs::is_regular_file(base_.tarball)) << "scripts/package made no install tree";
        ASSERT_FALSE(v2_.update_bytes.empty()) << "scripts/package made no update package";
        ASSERT_FALSE(v3_.update_bytes.empty()) << "scripts/package made no update package";
        ASSERT_FALSE(engine_zip_.empty()) << "scripts/package made no engine archive";
    }

    std::map<std::string, std::string> program_env() {
        return {{"ZIRV_API_BASE", hosts_->url("")},
                {"ZIRV_TEST_UPDATE_ENDPOINT", hosts_->url("/api/update/{{target}}/{{arch}}/{{current_version}}")},
                {"ZIRV_TEST_UPDATE_PUBKEY", keys_->public_config},
                {"ZIRV_TEST_RELEASE_HOST", hosts_->url("")},
                {"ZIRV_TEST_ENGINE_SHA256_CPU", sha256_hex(engine_zip_)}};
    }
    // Offers `made` as the newest release, its package served as given.
    void offer(const Made& made, std::string served) {
        hosts_->serve("/dl/" + made.update_zip.filename().string(), std::move(served));
        hosts_->offer(made.record_text);
    }

    static inline TempHome* dir_ = nullptr;
    static inline Hosts* hosts_ = nullptr;
    static inline KeyPair* keys_ = nullptr;
    static inline KeyPair* foreign_ = nullptr;
    static inline Made base_, v2_, v3_;
    static inline std::string engine_zip_;
};

TEST_F(PackageE2e, InstalledFromThePackageItGetsItsEngineAndUpdatesItselfTwice) {
    TempHome home;
    Installed app(home.path, program_env());

    Ran installed = app.install(base_.tarball);
    ASSERT_EQ(installed.code, 0) << installed.out;
    EXPECT_EQ(app.current(), "versions/" + kV1);
    EXPECT_EQ(fs::read_symlink(home.path / ".local" / "bin" / "zirv"), app.program());
    for (const char* size : {"32x32", "128x128", "256x256"})
        EXPECT_TRUE(fs::is_regular_file(home.path / ".local/share/icons/hicolor" / size / "apps/zirv.png")) << size;

    // Started at login too: the entry names the current version's program, whichever runs.
    fs::create_directories(home.path / ".zirv");
    Settings settings = default_settings();
    settings.launch_at_login = true;
    std::ofstream(home.path / ".zirv" / "settings.json") << settings_json(settings);
    const std::string login_exec = "\nExec=\"" + app.program().string() + "\" --autostart\n";

    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.app_version(), kV1);
    EXPECT_NE(read_file(app.login_entry()).find(login_exec), std::string::npos) << read_file(app.login_entry());
    // A fresh home opens on the setup tab, which offers the engine of the package.
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.setup [data-step=engine] button.primary')"))
        << app.js("return document.body.innerText;");
    app.run("document.querySelector('.setup [data-step=engine] button.primary').click();");
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.setup [data-step=engine] .badge.ok')", 60s))
        << app.js("return document.body.innerText;");
    EXPECT_EQ(read_file(home.path / ".zirv" / "bin" / "whisper-cli"),
              read_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli"));

    // Two updates in a row, each from the program the one before started; the version that
    // runs afterwards is the version the package was named for, and is offered itself no more.
    std::string before = kV1;
    for (const Made* next : {&v2_, &v3_}) {
        SCOPED_TRACE(before + " to " + next->version);
        offer(*next, next->update_bytes);
        ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
        EXPECT_EQ(app.signed_in_email(), kTestEmail);
        EXPECT_EQ(app.update_box_current(), "現在のバージョン v" + before);
        EXPECT_EQ(app.check_for_update(), "更新する (v" + next->version + ")");
        app.press_install();
        if (next == &v2_) {
            EXPECT_EQ(app.process().wait_exit(60s), 0) << "the old version ends once the new one runs";
        }
        ASSERT_TRUE(app.wait_single(next->version)) << "one instance, running from the new version's folder";
        EXPECT_EQ(app.current(), "versions/" + next->version);
        EXPECT_EQ(app.versions(), sorted({before, next->version})) << "the version before is kept, no other";

        ASSERT_TRUE(app.connect());
        ASSERT_TRUE(app.wait_loaded());
        ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
        EXPECT_EQ(app.app_version(), next->version);
        ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
        EXPECT_EQ(app.update_box_current(), "現在のバージョン v" + next->version);
        EXPECT_EQ(app.check_for_update(), "最新版をお使いです") << "the version just installed is offered again";
        ASSERT_TRUE(app.click_tab("home"));
        before = next->version;
    }
    EXPECT_NE(read_file(app.login_entry()).find(login_exec), std::string::npos) << read_file(app.login_entry());

    // `zirv` on the path runs the installed program: a second launch hands over to the running one.
    Ran second = run_command({(home.path / ".local" / "bin" / "zirv").string()}, app.env(), 30s);
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_EQ(app.running().size(), 1u);
    EXPECT_TRUE(app.shot("package-updated"));

    // Uninstalling while ZIRV runs removes all but the folder it runs from and the web view's
    // data it uses, and says so; once it has ended, that goes too. The user's data stays.
    const fs::path webdata = home.path / ".local" / "share" / "com.zirv.app";
    const fs::path webcache = home.path / ".cache" / "com.zirv.app";
    fs::create_directories(webdata);
    fs::create_directories(webcache);
    Ran removed = app.uninstall();
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_NE(removed.out.find("ZIRV is still running (process " + std::to_string(app.running().at(0)) + " (" + kV3 + "))"),
              std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find(webdata.string()), std::string::npos) << removed.out;
    const fs::path kept = app.root() / "versions" / kV3;
    EXPECT_EQ(app.versions(), std::vector<std::string>{kV3});
    EXPECT_TRUE(fs::is_regular_file(kept / "zirv"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.root() / "current")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path / ".local" / "bin" / "zirv")));
    EXPECT_FALSE(fs::exists(home.path / ".local" / "share" / "applications" / "zirv.desktop"));
    EXPECT_FALSE(fs::exists(app.login_entry())) << "a login entry would only fail without the program";
    EXPECT_TRUE(fs::exists(webdata));
    EXPECT_EQ(app.running().size(), 1u) << "the running ZIRV was left running";

    ASSERT_TRUE(app.stop_running());
    Ran removed_rest = app.uninstall(kept / "install");
    EXPECT_EQ(removed_rest.code, 0) << removed_rest.out;
    EXPECT_EQ(removed_rest.out.find("still running"), std::string::npos) << removed_rest.out;
    EXPECT_FALSE(fs::exists(app.root()));
    EXPECT_FALSE(fs::exists(webdata));
    EXPECT_FALSE(fs::exists(webcache));
    EXPECT_TRUE(fs::exists(home.path / ".zirv" / "bin" / "whisper-cli"));
    EXPECT_TRUE(fs::exists(home.path / ".zirv" / "settings.json"));
}

// `install` while ZIRV runs: the running version keeps its folder (also through two upgrades),
// the script says that ZIRV goes on with the old version, and the old process, even with its
// program file gone, registers the current version's program for login start. An older package
// is called a downgrade.
TEST_F(PackageE2e, UpgradedWhileItRunsTheOldVersionKeepsRunningAndRegistersTheNewOne) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    fs::create_directories(home.path / ".zirv");
    Settings settings = default_settings();
    settings.launch_at_login = true;
    std::ofstream(home.path / ".zirv" / "settings.json") << settings_json(settings);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    const std::string login_exec = "\nExec=\"" + app.program().string() + "\" --autostart\n";
    ASSERT_NE(read_file(app.login_entry()).find(login_exec), std::string::npos) << read_file(app.login_entry());

    const std::string running = "ZIRV is running (process " + std::to_string(app.process().pid()) + " (" + kV1 + "))";
    std::string before = kV1;
    for (const Made* next : {&v2_, &v3_}) {
        SCOPED_TRACE(next->version);
        Ran r = app.install(next->tarball);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("upgraded ZIRV " + before + " to " + next->version), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(running), std::string::npos) << r.out;
        before = next->version;
    }
    EXPECT_EQ(app.versions(), sorted({kV1, kV2, kV3})) << "the running version's folder is kept";
    EXPECT_EQ(app.current(), "versions/" + kV3);
    EXPECT_TRUE(app.process().running());
    EXPECT_EQ(app.app_version(), kV1) << "the running ZIRV goes on with its version";

    // Even with its own program file gone (removed by hand), a settings change in the old
    // process keeps the entry on the current version's program.
    fs::remove_all(app.root() / "versions" / kV1);
    ASSERT_EQ(app.js(R"JS(
        const s = await window.__ZIRV__.invoke('get_settings', {});
        s.sound_feedback = !s.sound_feedback;
        await window.__ZIRV__.invoke('update_settings', {settings: s});
        return (await window.__ZIRV__.invoke('get_settings', {})).sound_feedback === s.sound_feedback;)JS"),
              true);
    const std::string entry = read_file(app.login_entry());
    EXPECT_NE(entry.find(login_exec), std::string::npos) << entry;
    EXPECT_EQ(entry.find("(deleted)"), std::string::npos) << entry;
    EXPECT_EQ(fs::canonical(app.program()), fs::canonical(app.root() / "versions" / kV3 / "zirv"));

    Ran down = app.install(base_.tarball);
    ASSERT_EQ(down.code, 0) << down.out;
    EXPECT_NE(down.out.find("downgraded ZIRV " + kV3 + " to " + kV1), std::string::npos) << down.out;
    EXPECT_EQ(app.current(), "versions/" + kV1);
}

TEST_F(PackageE2e, PackagesSignedWithAnotherKeyOrTamperedWithChangeNothing) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.signed_in_email(), kTestEmail);

    // The same package, signed by a key the program does not trust.
    const fs::path foreign_sig = home.path / "foreign.minisig";
    Ran signed_by_foreign = run_command({"/usr/bin/minisign", "-S", "-s", foreign_->secret.string(), "-m",
                                         v2_.update_zip.string(), "-x", foreign_sig.string()},
                                        inherited_env());
    ASSERT_EQ(signed_by_foreign.code, 0) << signed_by_foreign.out;
    njson foreign_record = njson::parse(v2_.record_text);
    foreign_record["platforms"]["linux-x86_64"]["signature"] = update::base64_encode(read_file(foreign_sig));
    std::string tampered = v2_.update_bytes;
    tampered[tampered.size() / 2] ^= 0x20;
    // The signed second package under a record that calls it 9.9.9.
    njson relabelled = njson::parse(v2_.record_text);
    relabelled["version"] = "9.9.9";

    struct Case {
        const char* name;
        std::string record, served;
        std::string offered;
        std::string error;
    };
    const Case cases[] = {
        {"foreign key", foreign_record.dump(), v2_.update_bytes, kV2, std::string(update::kWrongKey)},
        {"tampered package", v2_.record_text, tampered, kV2, std::string(update::kVerificationFailed)},
        {"record names another version", relabelled.dump(), v2_.update_bytes, "9.9.9",
         "failed to install the update: the package holds version " + kV2 + ", not 9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hosts_->serve("/dl/" + v2_.update_zip.filename().string(), c.served);
        hosts_->offer(c.record);
        ASSERT_TRUE(app.click_tab("home"));
        ASSERT_TRUE(app.open_update_box());
        EXPECT_EQ(app.check_for_update(), "更新する (v" + c.offered + ")");
        app.press_install();
        ASSERT_TRUE(app.wait_js("!!document.querySelector('.update-box .error')", 60s))
            << app.js("return document.body.innerText;");
        EXPECT_EQ(app.js("return document.querySelector('.update-box .error').textContent;"), c.error);

        EXPECT_EQ(app.current(), "versions/" + kV1);
        EXPECT_EQ(app.versions(), std::vector<std::string>{kV1});
        for (const auto& e : fs::directory_iterator(app.root()))
            EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();
        EXPECT_TRUE(app.process().running());
        EXPECT_EQ(app.running().size(), 1u);
    }
}

// An update cut off by the end of the program (here kill -9 while the package downloads) leaves its
// download behind, and one cut off while unpacking leaves the unpacked tree; the next start
// clears both and nothing else.
TEST_F(PackageE2e, LeftoversOfUpdatesCutOffAreClearedAtTheNextStart) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");

    hosts_->serve_stalled("/dl/" + v2_.update_zip.filename().string(), v2_.update_bytes);
    hosts_->offer(v2_.record_text);
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.check_for_update(), "更新する (v" + kV2 + ")");
    app.press_install();
    auto leftovers = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& dir : {app.root(), app.root() / "versions"})
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind(".update-", 0) == 0 || name.rfind(".staging-", 0) == 0) found.push_back(e.path());
            }
        return found;
    };
    // The half of the package that arrives is on disk.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto downloaded = [&] {
        for (const auto& p : leftovers()) {
            std::error_code ec;
            if (fs::file_size(p, ec) >= v2_.update_bytes.size() / 2 && !ec) return true;
        }
        return false;
    };
    while (!downloaded() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(downloaded()) << app.output();
    for (pid_t pid : app.running()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(app.process().wait_exit(30s).has_value());
    // A kill while unpacking cannot be timed from here: its tree is laid out as the updater names it.
    const fs::path staging = app.root() / "versions" / ".staging-0123456789ab";
    fs::create_directories(staging / "icons");
    std::ofstream(staging / "zirv") << "half unpacked";
    // Look-alikes that are not the updater's own.
    std::ofstream(app.root() / ".update-notes.zip") << "mine";
    fs::create_directories(app.root() / "versions" / ".staging-by-hand");
    ASSERT_EQ(leftovers().size(), 4u);
    // The program knows its start to a clock tick only, so what changed within a tick before it
    // counts as its own; leftovers of an earlier run are older than that.
    const auto earlier = fs::file_time_type::clock::now() - 1min;
    for (const auto& p : leftovers()) fs::last_write_time(p, earlier);
    fs::last_write_time(staging / "zirv", earlier);

    hosts_->offer("");
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    const auto cleared_by = std::chrono::steady_clock::now() + 30s;
    while (leftovers().size() != 2 && std::chrono::steady_clock::now() < cleared_by) std::this_thread::sleep_for(50ms);
    std::vector<fs::path> left = leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{app.root() / ".update-notes.zip", app.root() / "versions" / ".staging-by-hand"}));
    EXPECT_EQ(app.current(), "versions/" + kV1);
    EXPECT_EQ(app.versions(), (std::vector<std::string>{".staging-by-hand", kV1}));
}

// Nothing shipped tells where or by whom it was built: no path of the source or build tree, of the
// engine's build or of the builder's home in any file of the tarball, the update package or the
// engine archive, which holds the real engine as scripts/build-engine makes it.
TEST_F(PackageE2e, ShippedFilesCarryNoPathsOfTheBuildMachine) {
    const fs::path out = dir_->path / "out-real-engine";
    const Made made = package(program_path(), kV1, out, keys_, hosts_->url("/dl"), ZIRV_TEST_ENGINE);
    ASSERT_FALSE(made.update_bytes.empty());

    const fs::path unpacked = dir_->path / "shipped";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked / "tarball");
    Ran untar = run_command({"/bin/tar", "-xzf", made.tarball.string(), "-C", (unpacked / "tarball").string()}, inherited_env());
    ASSERT_EQ(untar.code, 0) << untar.out;
    for (const auto& [name, zip] : {std::pair<std::string, fs::path>{"update", made.update_zip},
                                    {"engine", out / kV1 / kEngineArchive}}) {
        fs::create_directories(unpacked / name);
        ZipArchive::OpenFailure failure;
        auto archive = ZipArchive::open(zip, failure);
        ASSERT_TRUE(archive.ok()) << zip << ": " << archive.error();
        ASSERT_TRUE((*archive)->extract_to(unpacked / name)) << zip;
    }

    std::vector<std::string> needles = {ZIRV_SOURCE_DIR "/", ZIRV_BINARY_DIR "/"};
    const char* home = std::getenv("HOME");
    if (home && std::string(home).size() > 1) needles.push_back(fs::path(home).lexically_normal().string() + "/");
    for (const char* var : {"ZIRV_ENGINE_CACHE", "XDG_CACHE_HOME"})
        if (const char* v = std::getenv(var); v && *v) needles.push_back(fs::path(v).lexically_normal().string() + "/");

    std::vector<std::string> programs;
    for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        const std::string bytes = read_file(e.path());
        for (const auto& needle : needles)
            EXPECT_EQ(bytes.find(needle), std::string::npos) << e.path() << " holds " << needle;
        if (bytes.rfind("\x7f" "ELF", 0) == 0) {
            programs.push_back(fs::relative(e.path(), unpacked).string());
            // A symbol table names its section in the section-name table; a stripped file has none.
            EXPECT_EQ(bytes.find(".symtab"), std::string::npos) << e.path() << " is not stripped";
        }
    }
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"engine/whisper-cli", "tarball/zirv-" + kV1 + "-linux-x86_64/zirv",
                                                  "update/zirv"}));
}

}  // namespace

namespace {

// A program file that only names its version (and, for a test build, says it is one): packing it
// costs nothing, and scripts/package reads no more of it.
fs::path fake_program(const fs::path& dir, const std::string& name, bool test_build) {
    fs::create_directories(dir);
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n# @(#)ZIRV-VERSION 9.9.9\n" << (test_build ? "# @(#)ZIRV-TEST-BUILD\n" : "");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Every build pins the digest of its engine archive and downloads it from one address: packed
// again later, elsewhere (another time, time zone and umask, a copy of the engine with another
// time stamp), the same engine gives the same archive bytes.
TEST_F(PackageE2e, TheSameEngineAlwaysPacksIntoTheSameArchiveBytes) {
    const fs::path dir = dir_->path / "reproducible";
    const fs::path program = fake_program(dir, "zirv", true);
    struct Packing {
        const char* tz;
        const char* umask;
        fs::file_time_type engine_time;
    };
    const Packing packings[] = {
        {"UTC", "022", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3)},
        {"Asia/Tokyo", "077", fs::file_time_type::clock::now()},
    };
    std::vector<std::string> digests;
    const auto first = std::chrono::steady_clock::now();
    for (size_t i = 0; i < std::size(packings); ++i) {
        const Packing& p = packings[i];
        SCOPED_TRACE(p.tz);
        // ZIP times count in steps of two seconds: the second packing starts well past the first's.
        if (i > 0) std::this_thread::sleep_until(first + 2500ms);
        const fs::path engine = dir / ("engine-" + std::to_string(i)) / "whisper-cli";
        fs::create_directories(engine.parent_path());
        fs::copy_file(ZIRV_TEST_ENGINE, engine, fs::copy_options::overwrite_existing);
        fs::last_write_time(engine, p.engine_time);
        const fs::path out = dir / ("out-" + std::to_string(i));
        auto env = inherited_env();
        env["TZ"] = p.tz;
        Ran r = run_command({"/bin/sh", "-c", std::string("umask ") + p.umask + "; exec \"$0\" \"$@\"",
                             ZIRV_SOURCE_DIR "/scripts/package", "--program", program.string(), "--engine", engine.string(),
                             "--out", out.string(), "--work", (dir / ("work-" + std::to_string(i))).string()},
                            env);
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string archive = read_file(out / kEngineArchive);
        ASSERT_FALSE(archive.empty());
        digests.push_back(sha256_hex(archive));
    }
    EXPECT_EQ(digests[0], digests[1]);
}

// The release record points where the packed program downloads from: https, or plain http at a
// loopback address for a test build only; anything else is refused before anything is written.
TEST_F(PackageE2e, AReleaseRecordOnlyPointsWhereTheProgramCanDownloadFrom) {
    const fs::path dir = dir_->path / "url-base";
    const fs::path release = fake_program(dir, "release", false), test_build = fake_program(dir, "test", true);
    EXPECT_NE(read_file(program_path()).find("@(#)ZIRV-TEST-BUILD"), std::string::npos) << "this build is a test build";
    struct Case {
        const fs::path* program;
        std::string url_base;
        bool accepted;
    };
    const Case cases[] = {
        {&release, "https://downloads.example.com/zirv", true},
        {&release, hosts_->url("/dl"), false},
        {&release, "http://downloads.example.com/zirv", false},
        {&test_build, hosts_->url("/dl"), true},
        {&test_build, "http://[::1]:8080/dl", true},
        {&test_build, "https://downloads.example.com/zirv", true},
        {&test_build, "http://downloads.example.com/zirv", false},
        {&test_build, "http://127.0.0.1.example.com/dl", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program->filename().string() + " " + c.url_base);
        const fs::path out = dir / ("out-" + std::to_string(++n));
        Ran r = run_command({ZIRV_SOURCE_DIR "/scripts/package", "--program", c.program->string(), "--engine",
                             ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", "--sign-key", keys_->secret.string(),
                             "--url-base", c.url_base, "--out", out.string(), "--work", (dir / "work").string()},
                            inherited_env());
        const fs::path record = out / "zirv-9.9.9-linux-x86_64.json";
        if (c.accepted) {
            ASSERT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(njson::parse(read_file(record))["platforms"]["linux-x86_64"]["url"],
                      c.url_base + "/zirv-9.9.9-linux-x86_64.zip");
        } else {
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_NE(r.out.find("[package] --url-base " + c.url_base +
                                 ": a release build downloads its updates over https only"),
                      std::string::npos)
                << r.out;
            EXPECT_FALSE(fs::exists(record));
            EXPECT_FALSE(fs::exists(out / "zirv-9.9.9-linux-x86_64.zip"));
        }
    }
}

constexpr char kScript[] = ZIRV_SOURCE_DIR "/scripts/package";
constexpr char kFakeEngine[] = ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli";

// A folder of stand-in commands, named and written as given, to put first on the script's PATH.
std::string stand_ins(const fs::path& dir, const std::map<std::string, std::string>& commands) {
    fs::create_directories(dir);
    for (const auto& [name, text] : commands) {
        std::ofstream(dir / name) << text;
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    return dir.string();
}

// The value of one entry of a CMake cache file, if it holds one.
std::optional<std::string> cache_entry(const fs::path& cache, const std::string& name) {
    std::istringstream in(read_file(cache));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
    return std::nullopt;
}

// A program built here is a release build, which reaches its update service and downloads its
// engine and models over https only: any other address for them is refused before anything is
// built or written, not found out by the built program at its start.
TEST_F(PackageE2e, AReleaseBuildRefusesHostsItCouldNotReach) {
    const fs::path dir = dir_->path / "hosts";
    // The page build and cmake only note that they ran.
    const std::string ran = "#!/bin/sh\n: > \"$(dirname \"$0\")/ran-$(basename \"$0\")\"\nexit 1\n";
    const std::string bin = stand_ins(dir / "bin", {{"cmake", ran}, {"npx", ran}});
    struct Case {
        const char* setting;
        std::string value, refusal;
    };
    const Case cases[] = {
        {"ZIRV_UPDATE_HOST", "http://update.example", "a release build reaches its update service over https only"},
        {"ZIRV_UPDATE_HOST", "ftp://update.example", "a release build reaches its update service over https only"},
        {"ZIRV_ENGINE_RELEASE_HOST", "http://engine.example", "a release build downloads its engine over https only"},
        {"ZIRV_ENGINE_RELEASE_HOST", "http://127.0.0.1:8080", "a release build downloads its engine over https only"},
        {"ZIRV_MODEL_REPOSITORY_BASE", "http://models.example/whisper.cpp",
         "a release build downloads its models over https only"},
        {"ZIRV_MODEL_REPOSITORY_BASE", "https://models.example/\"whisper.cpp\"", "not a usable address"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + "=" + c.value);
        const fs::path out = dir / ("out-" + std::to_string(++n)), work = dir / ("work-" + std::to_string(n));
        auto env = inherited_env();
        env["PATH"] = bin + ":" + env["PATH"];
        env[c.setting] = c.value;
        Ran r = run_command({kScript, "--engine", kFakeEngine, "--out", out.string(), "--work", work.string()}, env);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("[package] " + std::string(c.setting) + "=" + c.value + ": " + c.refusal), std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(out / kEngineArchive));
        EXPECT_FALSE(fs::exists(work / "build"));
        for (const char* tool : {"cmake", "npx"}) EXPECT_FALSE(fs::exists(dir / "bin" / ("ran-" + std::string(tool)))) << tool;
        for (const char* tool : {"cmake", "npx"}) fs::remove(dir / "bin" / ("ran-" + std::string(tool)));
    }
}

// A packaging builds with what it is told and nothing else: the update key and the hosts an earlier
// run was given are gone from the next run that is not given them, which builds with the same
// settings as it did in a new build folder, and the output folder holds only what it wrote. (The
// program build itself is left out: what goes into it is settled once cmake has configured it.)
TEST_F(PackageE2e, EachPackagingBuildsWithOnlyTheSettingsItIsGiven) {
    const fs::path dir = dir_->path / "settings";
    const std::string bin = stand_ins(
        dir / "bin",
        {{"cmake", "#!/bin/sh\n"
                   "if [ \"$1\" = --build ]; then\n"
                   "  printf '#!/bin/sh\\n# @(#)ZIRV-VERSION 9.9.9\\n' >\"$2/zirv\" && chmod 755 \"$2/zirv\"\n"
                   "  exit\n"
                   "fi\n"
                   "exec /usr/bin/cmake \"$@\"\n"},
         {"npx", "#!/bin/sh\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  [ \"$1\" = --outDir ] && mkdir -p \"$2\" && : >\"$2/index.html\"\n"
                 "  shift\n"
                 "done\n"}});
    struct Setting {
        const char* entry;
        const char* variable;  // the environment variable that gives it, if any
        std::string given;
    };
    const Setting settings[] = {
        {"ZIRV_UPDATE_PUBKEY", nullptr, keys_->public_config},  // given as --sign-key
        {"ZIRV_UPDATE_HOST", "ZIRV_UPDATE_HOST", "https://update.example"},
        {"ZIRV_ENGINE_RELEASE_HOST", "ZIRV_ENGINE_RELEASE_HOST", "https://engine.example"},
        {"ZIRV_MODEL_REPOSITORY_BASE", "ZIRV_MODEL_REPOSITORY_BASE", "https://models.example/whisper.cpp"},
    };
    auto packaging = [&](bool told) {
        std::vector<std::string> argv = {kScript, "--engine", kFakeEngine, "--out", (dir / "out").string(),
                                         "--work", (dir / "work").string()};
        auto env = inherited_env();
        env["PATH"] = bin + ":" + env["PATH"];
        for (const Setting& s : settings)
            if (s.variable) env.erase(s.variable);
        if (told) {
            argv.insert(argv.end(), {"--sign-key", keys_->secret.string()});
            for (const Setting& s : settings)
                if (s.variable) env[s.variable] = s.given;
        }
        Ran r = run_command(argv, env, 300s);
        EXPECT_EQ(r.code, 0) << r.out;
        std::map<std::string, std::optional<std::string>> built;
        for (const Setting& s : settings) built[s.entry] = cache_entry(dir / "work" / "build" / "CMakeCache.txt", s.entry);
        return built;
    };
    // The signed update package and its record: written by a signed run, and not left in the
    // output folder by a later run that made none.
    const std::vector<fs::path> signed_files = {dir / "out" / "zirv-9.9.9-linux-x86_64.zip",
                                                dir / "out" / "zirv-9.9.9-linux-x86_64.zip.minisig",
                                                dir / "out" / "zirv-9.9.9-linux-x86_64.json"};
    const auto fresh = packaging(false);
    const auto told = packaging(true);
    for (const fs::path& f : signed_files) EXPECT_TRUE(fs::exists(f)) << f;
    const auto after = packaging(false);
    for (const fs::path& f : signed_files) EXPECT_FALSE(fs::exists(f)) << f << " left over from the run before";
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.entry);
        ASSERT_TRUE(fresh.at(s.entry).has_value());
        EXPECT_NE(fresh.at(s.entry), s.given);
        EXPECT_EQ(told.at(s.entry), s.given);
        EXPECT_EQ(after.at(s.entry), fresh.at(s.entry)) << "left over from the run before";
    }
}

// Whatever the maker's umask, folders and programs in the package are 0755 and every other file
// 0644, in the tarball and in the update package alike.
TEST_F(PackageE2e, PackageModesDoNotFollowTheMakersUmask) {
    const fs::path dir = dir_->path / "modes";
    const fs::path program = fake_program(dir, "zirv", false);
    auto wanted = [](std::string name) -> std::string {
        if (name.ends_with('/')) return "drwxr-xr-x";
        name = name.substr(name.rfind('/') + 1);
        return name == "zirv" || name == "install" ? "-rwxr-xr-x" : "-rw-r--r--";
    };
    for (const char* umask : {"077", "002"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        const fs::path out = dir / (std::string("out-") + umask);
        Ran r = run_command({"/bin/sh", "-c", std::string("umask ") + umask + "; exec \"$0\" \"$@\"", kScript,
                             "--program", program.string(), "--engine", kFakeEngine, "--sign-key", keys_->secret.string(),
                             "--url-base", "https://downloads.example.com/zirv", "--out", out.string(), "--work",
                             (dir / (std::string("work-") + umask)).string()},
                            inherited_env());
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string name = "zirv-9.9.9-linux-x86_64";
        for (const std::vector<std::string>& listing :
             {std::vector<std::string>{"/usr/bin/tar", "-tvzf", (out / (name + ".tar.gz")).string()},
              std::vector<std::string>{"/usr/bin/zipinfo", (out / (name + ".zip")).string()}}) {
            SCOPED_TRACE(listing[0]);
            Ran listed = run_command(listing, inherited_env());
            ASSERT_EQ(listed.code, 0) << listed.out;
            // Each entry's line starts with its mode and ends with its name.
            std::set<std::string> seen;
            std::istringstream lines(listed.out);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string mode, field, entry;
                fields >> mode;
                if (mode.size() != 10 || (mode[0] != '-' && mode[0] != 'd')) continue;
                while (fields >> field) entry = field;
                EXPECT_EQ(mode, wanted(entry)) << entry;
                seen.insert(entry.substr(entry.rfind('/', entry.size() - 2) + 1));
            }
            for (const char* entry : {"zirv", "install", "VERSION", "licenses/", "preact.txt", "zirv.png"})
                EXPECT_TRUE(seen.count(entry)) << entry << " not listed:\n" << listed.out;
        }
    }
}

// The engine archive carries the licence of the whisper.cpp release its engine is built from, the
// one scripts/build-engine builds (1.9.1) and whose source it keeps in its cache folder. An engine
// given from elsewhere is packed with that licence, or not at all: never without it, which would
// also give the archive another digest, and never with another release's.
TEST_F(PackageE2e, TheEngineArchiveCarriesTheEnginesLicenceOrIsNotMade) {
    const fs::path dir = dir_->path / "licence";
    const fs::path program = fake_program(dir, "zirv", true);
    struct Case {
        const char* cached;  // the release whose source the cache holds, if any
        bool made;
    };
    const Case cases[] = {{nullptr, false}, {"1.8.0", false}, {"1.9.1", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cached ? c.cached : "nothing cached");
        const fs::path cache = dir / ("cache-" + std::to_string(++n)), out = dir / ("out-" + std::to_string(n));
        fs::create_directories(cache);
        const std::string licence = std::string("licence of whisper.cpp ") + (c.cached ? c.cached : "") + "\n";
        if (c.cached) {
            fs::create_directories(cache / ("whisper.cpp-" + std::string(c.cached)));
            std::ofstream(cache / ("whisper.cpp-" + std::string(c.cached)) / "LICENSE") << licence;
        }
        auto env = inherited_env();
        env["ZIRV_ENGINE_CACHE"] = cache.string();
        Ran r = run_command({kScript, "--program", program.string(), "--engine", kFakeEngine, "--out", out.string(),
                             "--work", (dir / "work").string()},
                            env);
        if (!c.made) {
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_NE(r.out.find("[package] no licence text of whisper.cpp 1.9.1 for the engine archive"), std::string::npos)
                << r.out;
            EXPECT_FALSE(fs::exists(out / kEngineArchive));
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.out;
        const fs::path unpacked = dir / ("unpacked-" + std::to_string(n));
        fs::create_directories(unpacked);
        ZipArchive::OpenFailure failure;
        auto archive = ZipArchive::open(out / kEngineArchive, failure);
        ASSERT_TRUE(archive.ok()) << archive.error();
        ASSERT_TRUE((*archive)->extract_to(unpacked));
        EXPECT_EQ(read_file(unpacked / "LICENSE-whisper.cpp.txt"), licence);
        EXPECT_EQ(read_file(unpacked / "whisper-cli"), read_file(kFakeEngine));
    }
}

// `install` stopped at any step, by a failing rename or by a kill, whether it installs the version
// `current` names again or another: `current` names a whole version all the time (the program and
// the VERSION file of the version there); a failure before the switch puts the version set aside
// back and leaves no work behind; an install let through afterwards installs as usual.
TEST_F(PackageE2e, AnInstallStoppedAtAnyStepLeavesCurrentOnAWholeVersion) {
    const fs::path dir = dir_->path / "stopped";
    // Every rename the script makes goes through this `mv`, which fails or kills the script at
    // the rename whose number the test sets, and counts them.
    const fs::path wrap = dir / "wrap";
    fs::create_directories(wrap);
    std::ofstream(wrap / "mv") << R"SH(#!/bin/sh
n=$(( $(cat "$TEST_MV_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$TEST_MV_COUNT"
if [ "$n" = "$TEST_MV_STOP_AT" ]; then
  [ "$TEST_MV_STOP" = kill ] && kill -9 "$PPID"
  echo "mv: stopped here" >&2
  exit 1
fi
exec /bin/mv "$@"
)SH";
    fs::permissions(wrap / "mv", fs::perms::owner_all);
    // The packages unpacked once.
    auto unpacked = [&](const Made& m) {
        const fs::path to = dir / ("unpacked-" + m.version);
        if (!fs::exists(to)) {
            fs::create_directories(to);
            Ran r = run_command({"/bin/tar", "-xzf", m.tarball.string(), "-C", to.string()}, inherited_env());
            EXPECT_EQ(r.code, 0) << r.out;
        }
        return to / ("zirv-" + m.version + "-linux-x86_64") / "install";
    };

    struct Scenario {
        const char* name;
        const Made* before;
        const Made* next;
    };
    for (const Scenario& s : {Scenario{"the same version again", &base_, &base_}, Scenario{"an upgrade", &base_, &v2_}}) {
        // The home with the version before, installed once and copied for each stop.
        TempHome installed;
        {
            Installed first(installed.path, {});
            Ran r = run_command({unpacked(*s.before).string()}, first.env());
            ASSERT_EQ(r.code, 0) << r.out;
            // Marks the tree installed first, to tell it from the new one.
            std::ofstream(first.root() / "versions" / s.before->version / "installed-first");
        }
        for (int at = 1;; ++at) {
            bool reached = true;
            for (const char* how : {"fail", "kill"}) {
                SCOPED_TRACE(std::string(s.name) + ", " + how + " at rename " + std::to_string(at));
                TempHome home;
                Ran copied = run_command({"/bin/cp", "-a", installed.path.string() + "/.", home.path.string()}, inherited_env());
                ASSERT_EQ(copied.code, 0) << copied.out;
                Installed app(home.path, {});

                auto env = app.env();
                env["PATH"] = wrap.string() + ":" + env["PATH"];
                env["TEST_MV_COUNT"] = (home.path / "mv-count").string();
                env["TEST_MV_STOP_AT"] = std::to_string(at);
                env["TEST_MV_STOP"] = how;
                Ran stopped = run_command({unpacked(*s.next).string()}, env);
                const int renames = std::stoi(read_file(home.path / "mv-count"));
                if (renames < at) {
                    reached = false;
                    EXPECT_EQ(stopped.code, 0) << stopped.out;
                }

                const fs::path current = app.root() / "current";
                const std::string version = read_file(current / "VERSION");
                EXPECT_TRUE(version == s.before->version + "\n" || version == s.next->version + "\n") << version;
                EXPECT_TRUE(fs::is_regular_file(current / "zirv"));
                EXPECT_EQ(::access((current / "zirv").c_str(), X_OK), 0) << "no program to start in " << app.current();
                const bool old_tree = fs::exists(current / "installed-first");
                if (std::string(how) == "fail" && reached) {
                    EXPECT_NE(stopped.code, 0) << stopped.out;
                    // Either the whole change happened or none of it.
                    if (old_tree) {
                        EXPECT_EQ(app.current(), "versions/" + s.before->version);
                        for (const auto& v : app.versions()) EXPECT_NE(v[0], '.') << v << " left behind";
                    } else {
                        EXPECT_EQ(app.current(), "versions/" + s.next->version);
                    }
                }

                // Stopped by a kill, the next install finishes the job: it names and keeps the
                // version installed before, and nothing the stopped one named for the moment stays.
                if (std::string(how) == "kill") {
                    Ran again = run_command({unpacked(*s.next).string()}, app.env());
                    EXPECT_EQ(again.code, 0) << again.out;
                    EXPECT_EQ(app.current(), "versions/" + s.next->version);
                    EXPECT_EQ(read_file(current / "VERSION"), s.next->version + "\n");
                    EXPECT_FALSE(fs::exists(current / "installed-first"));
                    EXPECT_EQ(again.out.find("ZIRV ."), std::string::npos) << again.out;
                    EXPECT_EQ(app.versions(), s.next == s.before ? std::vector<std::string>{s.next->version}
                                                                 : sorted({s.before->version, s.next->version}));
                    std::error_code ec;
                    for (const fs::path& dir : {app.root(), home.path / ".local" / "bin", home.path / ".local" / "share" / "applications"})
                        for (const auto& e : fs::directory_iterator(dir, ec))
                            EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
                }
            }
            if (!reached || ::testing::Test::HasFailure()) break;
        }
    }
}

// Installing the version that runs sets the running folder aside; once ZIRV has ended, its next
// start clears it away.
TEST_F(PackageE2e, AVersionSetAsideWhileItRanIsClearedByTheNextStart) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    Ran again = app.install(base_.tarball);
    ASSERT_EQ(again.code, 0) << again.out;
    const std::vector<std::string> both = app.versions();
    ASSERT_EQ(both.size(), 2u);
    const std::string aside = both[0];
    EXPECT_EQ(aside.rfind(".old-", 0), 0u) << aside;
    EXPECT_EQ(both[1], kV1);
    EXPECT_EQ(app.running_versions().begin()->second, aside) << "the running program's folder was set aside";

    ASSERT_TRUE(app.stop_running());
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (app.versions().size() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.versions(), std::vector<std::string>{kV1});
    EXPECT_EQ(app.current(), "versions/" + kV1);
}

// With this version running, `install` puts a later one in place; an update found before, or
// offered afterwards, that is older than that one is never installed: the update box offers to
// restart into the version installed, and the restart starts it.
TEST_F(PackageE2e, AnUpdateNeverTakesBackAVersionInstalledWhileTheOldOneRan) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    // The hosts serve every test: what earlier tests downloaded is counted already.
    const std::string v2_path = "/dl/" + v2_.update_zip.filename().string();
    const size_t v2_downloads = hosts_->requests_for(v2_path);
    offer(v2_, v2_.update_bytes);
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.check_for_update(), "更新する (v" + kV2 + ")");

    Ran later = app.install(v3_.tarball);
    ASSERT_EQ(later.code, 0) << later.out;
    EXPECT_EQ(app.current(), "versions/" + kV3);

    // The update found before the install.
    app.press_install();
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.update-box .error')", 60s)) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.js("return document.querySelector('.update-box .error').textContent;"),
              "failed to install the update: version " + kV2 + " is not newer than the installed version " + kV3);
    EXPECT_EQ(app.current(), "versions/" + kV3);
    EXPECT_EQ(app.versions(), sorted({kV1, kV3}));

    // Checked again: the version installed is offered, as a restart.
    ASSERT_TRUE(app.click_tab("home"));
    ASSERT_TRUE(app.open_update_box());
    EXPECT_EQ(app.check_for_update(), "再起動する (v" + kV3 + ")");
    EXPECT_EQ(app.js("return document.querySelector('.update-box span.field-note')?.textContent ?? null;"),
              "新しいバージョンがインストール済みです");
    app.press_install();
    EXPECT_EQ(app.process().wait_exit(60s), 0);
    ASSERT_TRUE(app.wait_single(kV3));
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.wait_loaded());
    EXPECT_EQ(app.app_version(), kV3);
    EXPECT_EQ(app.current(), "versions/" + kV3);
    EXPECT_EQ(hosts_->requests_for(v2_path), v2_downloads) << "nothing older was downloaded";
}

// The package unpacked once into `dir`; its `install`.
fs::path unpacked_install(const Made& m, const fs::path& dir) {
    const fs::path to = dir / ("unpacked-" + m.version);
    if (!fs::exists(to)) {
        fs::create_directories(to);
        Ran r = run_command({"/bin/tar", "-xzf", m.tarball.string(), "-C", to.string()}, inherited_env());
        EXPECT_EQ(r.code, 0) << r.out;
    }
    return to / ("zirv-" + m.version + "-linux-x86_64") / "install";
}

std::string lines_of(const Process& p) {
    std::string out;
    for (const auto& l : p.out().lines()) out += l + "\n";
    for (const auto& l : p.err().lines()) out += l + "\n";
    return out;
}

// Two installs into one root at once take turns. Both are started while the installs' lock is
// held (here by the test), so both are under way before either may change anything: each says
// that it waits. Once the lock is free, one installs; the other then names the version the first
// put in place as the one it replaced, and keeps that one as the version before, not the one
// both found at their start.
TEST_F(PackageE2e, TwoInstallsAtOnceTakeTurnsAndEachNamesWhatItReplaced) {
    const fs::path dir = dir_->path / "two-at-once";
    TempHome home;
    Installed app(home.path, {});
    Ran installed = app.install(base_.tarball);
    ASSERT_EQ(installed.code, 0) << installed.out;

    struct HeldLock {
        int fd = -1;
        ~HeldLock() { release(); }
        void release() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    } held;
    const fs::path lock_file = app.root() / ".install-lock";
    held.fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held.fd, 0) << lock_file;
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);

    std::map<std::string, std::unique_ptr<Process>> installs;
    for (const Made* m : {&v2_, &v3_}) {
        auto p = Process::spawn({unpacked_install(*m, dir).string()}, app.env());
        ASSERT_TRUE(p.ok()) << p.error();
        installs[m->version] = std::move(*p);
    }
    const std::string waiting =
        "[zirv install] another install into " + app.root().string() + " is running; waiting for it to finish";
    for (auto& [version, p] : installs)
        ASSERT_TRUE(p->out().wait_for(waiting, 60s)) << "the install of " << version << " did not wait:\n" << lines_of(*p);
    EXPECT_EQ(app.current(), "versions/" + kV1) << "an install went ahead while the lock was held";

    held.release();
    for (auto& [version, p] : installs) EXPECT_EQ(p->wait_exit(120s), 0) << version << ":\n" << lines_of(*p);

    // Whichever went second is current; the one that went first replaced the version installed
    // before both.
    std::string last = read_file(app.root() / "current" / "VERSION");
    if (!last.empty() && last.back() == '\n') last.pop_back();
    ASSERT_TRUE(last == kV2 || last == kV3) << last;
    const std::string first = last == kV2 ? kV3 : kV2;
    const std::string first_out = lines_of(*installs[first]), last_out = lines_of(*installs[last]);
    EXPECT_NE(first_out.find("[zirv install] upgraded ZIRV " + kV1 + " to " + first + " in "), std::string::npos)
        << first_out;
    const std::string change = last == kV3 ? "upgraded" : "downgraded";
    EXPECT_NE(last_out.find("[zirv install] " + change + " ZIRV " + first + " to " + last + " in "), std::string::npos)
        << "the second install names the version the first put in place:\n" << last_out;
    EXPECT_EQ(app.current(), "versions/" + last);
    EXPECT_EQ(app.versions(), sorted({kV2, kV3})) << "the version before the second install is the first one's";
    std::vector<std::string> in_root;
    for (const auto& e : fs::directory_iterator(app.root())) in_root.push_back(e.path().filename());
    EXPECT_EQ(sorted(in_root), (std::vector<std::string>{"current", "versions"})) << "the lock file is gone";
}

// A step of `install` after the switch fails (the command link, the menu entry, icons): the summary
// names what is really missing, with the verb its number wants, and does not call missing what an
// earlier install left there that still works (its menu entry starts `current`, an icon is the
// icon), which it names as left in place instead.
TEST_F(PackageE2e, AfterAFailedStepInstallSaysWhatIsReallyMissing) {
    const fs::path dir = dir_->path / "failed-steps";
    // `mv` and `install` that refuse to write the destinations listed in TEST_REFUSE.
    const std::string refusing = "#!/bin/sh\n"
                                 "for last; do :; done\n"
                                 "if printf '%s\\n' \"$TEST_REFUSE\" | grep -qxF -- \"$last\"; then\n"
                                 "  echo \"$(basename \"$0\"): cannot write $last\" >&2\n"
                                 "  exit 1\n"
                                 "fi\n"
                                 "exec \"/usr/bin/$(basename \"$0\")\" \"$@\"\n";
    const std::string bin = stand_ins(dir / "bin", {{"mv", refusing}, {"install", refusing}});
    enum class Before { nothing, installed, foreign_menu_entry, without_256_icon };
    struct Case {
        const char* name;
        Before before;
        std::vector<std::string> refused;  // under the home
        std::vector<std::string> said;     // whole lines; $BIN, $ENTRY, $ICONS, $ROOT and $V stand for
                                           // the command, the menu entry, the icon folder, the
                                           // install folder and the version installed
    };
    const std::string icon32 = ".local/share/icons/hicolor/32x32/apps/zirv.png",
                      icon128 = ".local/share/icons/hicolor/128x128/apps/zirv.png",
                      icon256 = ".local/share/icons/hicolor/256x256/apps/zirv.png",
                      menu = ".local/share/applications/zirv.desktop", command = ".local/bin/zirv";
    const std::string installed = "[zirv install] ZIRV $V is installed in $ROOT and is the current version";
    const std::string to_finish = "; to finish, fix the cause above and run this install again";
    const Case cases[] = {
        {"every icon, nothing before",
         Before::nothing,
         {icon32, icon128, icon256},
         {"[zirv install] could not make the icons in $ICONS", installed + ", but the icons in $ICONS are missing",
          "[zirv install] start ZIRV with $ROOT/current/zirv or from the menu entry ZIRV" + to_finish}},
        {"one icon, nothing before",
         Before::nothing,
         {icon128},
         {"[zirv install] could not make the 128x128 icon in $ICONS",
          installed + ", but the 128x128 icon in $ICONS is missing"}},
        {"everything, nothing before",
         Before::nothing,
         {command, menu, icon32, icon256},
         {"[zirv install] could not make the command $BIN", "[zirv install] could not make the menu entry $ENTRY",
          "[zirv install] could not make the 32x32 and 256x256 icons in $ICONS",
          installed + ", but the command $BIN, the menu entry $ENTRY and the 32x32 and 256x256 icons in $ICONS are missing",
          "[zirv install] start ZIRV with $ROOT/current/zirv" + to_finish}},
        {"everything, over an earlier install",
         Before::installed,
         {command, menu, icon32, icon128, icon256},
         {"[zirv install] could not make the menu entry $ENTRY", "[zirv install] could not make the icons in $ICONS",
          installed,
          "[zirv install] the menu entry $ENTRY was left as the earlier install made it; it starts ZIRV $V",
          "[zirv install] the icons in $ICONS were left as the earlier install made them",
          "[zirv install] start ZIRV with $ROOT/current/zirv or from the menu entry ZIRV" + to_finish}},
        {"a menu entry that starts something else",
         Before::foreign_menu_entry,
         {menu},
         {installed + ", but the menu entry $ENTRY does not start it",
          "[zirv install] start ZIRV with $ROOT/current/zirv" + to_finish}},
        {"icons, one of them gone since the earlier install",
         Before::without_256_icon,
         {icon32, icon256},
         {"[zirv install] could not make the 32x32 and 256x256 icons in $ICONS",
          installed + ", but the 256x256 icon in $ICONS is missing",
          "[zirv install] the 32x32 icon in $ICONS was left as the earlier install made it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        Installed app(home.path, {});
        if (c.before != Before::nothing) {
            Ran earlier = run_command({unpacked_install(base_, dir).string()}, app.env());
            ASSERT_EQ(earlier.code, 0) << earlier.out;
        }
        if (c.before == Before::foreign_menu_entry)
            std::ofstream(home.path / menu) << "[Desktop Entry]\nType=Application\nName=ZIRV\nExec=/usr/bin/true\n";
        if (c.before == Before::without_256_icon) fs::remove(home.path / icon256);

        auto env = app.env();
        env["PATH"] = bin + ":" + env["PATH"];
        for (const std::string& r : c.refused) env["TEST_REFUSE"] += (home.path / r).string() + "\n";
        Ran r = run_command({unpacked_install(v2_, dir).string()}, env);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(app.current(), "versions/" + kV2);

        std::set<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        const std::map<std::string, std::string> names = {
            {"$BIN", (home.path / command).string()}, {"$ENTRY", (home.path / menu).string()},
            {"$ICONS", (home.path / ".local/share/icons/hicolor").string()}, {"$ROOT", app.root().string()},
            {"$V", kV2}};
        for (std::string want : c.said) {
            for (const auto& [name, value] : names)
                for (size_t at; (at = want.find(name)) != std::string::npos;) want.replace(at, name.size(), value);
            EXPECT_TRUE(lines.count(want)) << "no line \"" << want << "\" in:\n" << r.out;
        }
        if (c.before == Before::installed) {
            EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
            EXPECT_TRUE(fs::equivalent(home.path / command, app.program()));
        }
    }
}

// Packing a given program from a fresh clone, which has none of the page's npm packages: the script
// installs them with scripts/deps (here a stand-in that installs the one file packing reads, or
// fails as it would without rights) before it packs, and when that fails it says so, never a bare
// error of a copy.
TEST_F(PackageE2e, PackingAGivenProgramInAFreshCloneInstallsWhatItNeeds) {
    const fs::path dir = dir_->path / "fresh-clone";
    const fs::path program = fake_program(dir, "zirv", true);
    const fs::path cache = dir / "engine-cache";
    fs::create_directories(cache / "whisper.cpp-1.9.1");
    std::ofstream(cache / "whisper.cpp-1.9.1" / "LICENSE") << "licence of whisper.cpp\n";
    struct Case {
        const char* name;
        std::string deps;  // the stand-in scripts/deps
        bool packed;
    };
    const Case cases[] = {
        {"scripts/deps installs them",
         "#!/bin/sh\ncd \"$(dirname \"$0\")/..\"\nmkdir -p ui/node_modules/preact\n"
         "echo 'licence of preact' >ui/node_modules/preact/LICENSE\n",
         true},
        {"scripts/deps fails", "#!/bin/sh\necho '[deps] apt-get could not install: nodejs' >&2\nexit 1\n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the tree that packing a given program reads, without ui/node_modules.
        const fs::path clone = dir / ("clone-" + std::to_string(++n));
        fs::create_directories(clone / "scripts");
        for (const char* f : {"CMakeLists.txt", "scripts/package", "scripts/install", "scripts/zirv.desktop",
                              "scripts/build-engine", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}) {
            fs::create_directories((clone / f).parent_path());
            fs::copy_file(fs::path(ZIRV_SOURCE_DIR) / f, clone / f);
        }
        stand_ins(clone / "scripts", {{"deps", c.deps}});
        const fs::path out = dir / ("out-" + std::to_string(n));
        auto env = inherited_env();
        env["ZIRV_ENGINE_CACHE"] = cache.string();
        Ran r = run_command({(clone / "scripts" / "package").string(), "--program", program.string(), "--engine",
                             kFakeEngine, "--out", out.string(), "--work", (dir / ("work-" + std::to_string(n))).string()},
                            env);
        EXPECT_NE(r.out.find("[package] missing: the page's npm packages (ui/node_modules); installing with scripts/deps"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("cannot stat"), std::string::npos) << r.out;
        if (!c.packed) {
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_NE(r.out.find("[package] scripts/deps could not install what packing needs (see above); fix that and "
                                 "run this again"),
                      std::string::npos)
                << r.out;
            EXPECT_FALSE(fs::exists(out / kEngineArchive));
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(read_file(dir / ("work-" + std::to_string(n)) / "tree" / "zirv-9.9.9-linux-x86_64" / "licenses" /
                            "preact.txt"),
                  "licence of preact\n");
        EXPECT_TRUE(fs::is_regular_file(out / "zirv-9.9.9-linux-x86_64.tar.gz"));
    }
}

}  // namespace
