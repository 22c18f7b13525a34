// The Linux package end to end. scripts/package packs this build's program (and a stand-in
// engine) into the install tree and into signed update packages; `install` puts version 0.1.2
// into a private home; the installed program, started from its menu entry, installs its engine
// from the package's engine archive and then updates itself twice from a fake update host through
// the update box: each update lands in its own version folder, `current` follows, the program
// restarts from the new folder with one instance, and the folder before is kept until the next
// update. Packages signed with another key, or tampered with, change nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "download/zip_extract.h"
#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "shell/test_hook_client.h"
#include "support/fake_http.h"
#include "update/minisign.h"

extern char** environ;

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;
using namespace std::chrono_literals;

namespace {

constexpr char kEngineArchive[] = "whisper-bin-linux-x64.zip";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> inherited_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"ZIRV_REPLACES_PID", "ZIRV_API_BASE", "USERPROFILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env.erase(drop);
    return env;
}

// Runs a command to its end; its exit code (none when it did not end in time) and its output.
struct Ran {
    std::optional<int> code;
    std::string out;
};
Ran run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::chrono::seconds limit = 120s) {
    auto p = Process::spawn(argv, env);
    if (!p) return {std::nullopt, p.error()};
    Ran r;
    r.code = (*p)->wait_exit(limit);
    (*p)->out().wait_closed(5s);
    (*p)->err().wait_closed(5s);
    for (const auto& l : (*p)->out().lines()) r.out += l + "\n";
    for (const auto& l : (*p)->err().lines()) r.out += l + "\n";
    return r;
}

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
    void serve(const std::string& path, std::string bytes) {
        std::lock_guard lock(m_);
        files_[path] = std::move(bytes);
    }
    // Serves the head and the first half of `bytes` at `path`, then nothing more.
    void serve_stalled(const std::string& path, const std::string& bytes) {
        std::lock_guard lock(m_);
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
        if (r.target == "/api/auth/login")
            return reply(200, R"({"token":"t","email":"user@example.com"})", {{"Content-Type", "application/json"}});
        if (r.target == "/api/auth/me")
            return reply(200, R"({"email":"user@example.com"})", {{"Content-Type", "application/json"}});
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

// What scripts/package wrote for one version.
struct Made {
    fs::path tarball, update_zip, record;
    std::string update_bytes, record_text;
};

Made package(const std::string& version, const fs::path& out, const KeyPair* key, const std::string& url_base,
             const fs::path& engine = ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli") {
    std::vector<std::string> argv = {ZIRV_SOURCE_DIR "/scripts/package", "--program", program_path().string(),
                                     "--engine", engine.string(),
                                     "--version", version, "--out", (out / version).string(),
                                     "--work", (out / ("work-" + version)).string()};
    if (key) {
        argv.insert(argv.end(), {"--sign-key", key->secret.string(), "--url-base", url_base});
    }
    Ran r = run_command(argv, inherited_env());
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string name = "zirv-" + version + "-linux-x86_64";
    Made m;
    m.tarball = out / version / (name + ".tar.gz");
    m.update_zip = out / version / (name + ".zip");
    m.record = out / version / (name + ".json");
    if (key) {
        m.update_bytes = read_file(m.update_zip);
        m.record_text = read_file(m.record);
    }
    return m;
}

// The installed program of one private home, driven through its test socket.
class Installed : public PageDriver {
public:
    Installed(const fs::path& home, std::map<std::string, std::string> extra) : home_(home) {
        env_ = inherited_env();
        if (!env_.count("PULSE_SERVER") && env_.count("XDG_RUNTIME_DIR")) {
            const fs::path native = fs::path(env_["XDG_RUNTIME_DIR"]) / "pulse" / "native";
            if (fs::exists(native)) env_["PULSE_SERVER"] = "unix:" + native.string();
        }
        const fs::path run = home / "run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        env_["HOME"] = home.string();
        env_["XDG_RUNTIME_DIR"] = run.string();
        env_["XDG_CACHE_HOME"] = (home / ".cache").string();
        env_["TMPDIR"] = run.string();
        env_["ZIRV_TEST_HOOK_SOCKET"] = socket();
        for (auto& [k, v] : extra) env_[k] = v;
    }
    ~Installed() override {
        client_.reset();
        for (pid_t pid : running()) ::kill(pid, SIGKILL);
        if (process_) process_->stop();
    }

    fs::path root() const { return home_ / ".local" / "share" / "zirv"; }
    std::string socket() const { return (home_ / "hook.sock").string(); }
    const std::map<std::string, std::string>& env() const { return env_; }
    Process& process() { return *process_; }
    // What the program started by this test wrote, for failure messages.
    std::string output() const {
        std::string out;
        if (!process_) return out;
        for (const auto& l : process_->out().lines()) out += l + "\n";
        for (const auto& l : process_->err().lines()) out += l + "\n";
        return out;
    }
    fs::path current() const { return fs::read_symlink(root() / "current"); }
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root() / "versions", ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Unpacks the tarball and runs its `install` as the user of this home.
    Ran install(const fs::path& tarball) {
        const fs::path unpack = home_ / "unpacked";
        fs::remove_all(unpack);
        fs::create_directories(unpack);
        Ran untar = run_command({"/bin/tar", "-xzf", tarball.string(), "-C", unpack.string()}, env_);
        EXPECT_EQ(untar.code, 0) << untar.out;
        const fs::path tree = *fs::directory_iterator(unpack);
        return run_command({(tree / "install").string()}, env_);
    }

    // Starts the program the way the menu entry does: its Exec line.
    bool start_from_menu_entry() {
        std::ifstream in(home_ / ".local" / "share" / "applications" / "zirv.desktop");
        std::string exec;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        EXPECT_EQ(exec, (root() / "current" / "zirv").string());
        auto p = Process::spawn({exec}, env_);
        EXPECT_TRUE(p.ok()) << p.error();
        if (!p) return false;
        process_ = std::move(*p);
        return connect() && wait_loaded();
    }
    bool connect() {
        client_.reset();
        auto c = shell::TestHookClient::connect(socket(), 60s);
        EXPECT_TRUE(c.ok()) << c.error();
        if (!c) return false;
        client_.emplace(std::move(*c));
        return true;
    }
    Result<std::string> eval(const std::string& script) override {
        if (!client_) return err("not connected");
        return client_->eval("main", script);
    }
    bool alive() override { return !running().empty(); }

    // Processes running a program from this install, with the version folder each runs from.
    std::map<pid_t, std::string> running_versions() const {
        std::map<pid_t, std::string> out;
        const std::string prefix = (root() / "versions").string() + "/";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec2;
            const std::string exe = fs::read_symlink(e.path() / "exe", ec2).string();
            if (!ec2 && exe.rfind(prefix, 0) == 0)
                out[std::stoi(name)] = exe.substr(prefix.size(), exe.find('/', prefix.size()) - prefix.size());
        }
        return out;
    }
    std::vector<pid_t> running() const {
        std::vector<pid_t> pids;
        for (const auto& [pid, v] : running_versions()) pids.push_back(pid);
        return pids;
    }
    // Waits until exactly one process runs, from `version`.
    bool wait_single(const std::string& version, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto r = running_versions();
            if (r.size() == 1 && r.begin()->second == version) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // No home here has a model, so every start opens on the setup tab: once it shows, the start
    // has chosen its tab and a tab chosen by the test stays.
    bool wait_start_tab() {
        return wait_js("document.querySelector('.tabs button.active')?.dataset.tab === 'setup' && "
                       "!!document.querySelector('.setup [data-step=engine]')");
    }

private:
    fs::path home_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> process_;
    std::optional<shell::TestHookClient> client_;
};

// Packages made once for all tests: 0.1.2 to install, 0.2.0 and 0.3.0 signed as updates.
class PackageE2e : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete keys_;
        delete foreign_;
        delete hosts_;
        delete dir_;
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
            base_ = package("0.1.2", out, nullptr, "");
            v2_ = package("0.2.0", out, keys_, hosts_->url("/dl"));
            v3_ = package("0.3.0", out, keys_, hosts_->url("/dl"));
            engine_zip_ = read_file(out / "0.1.2" / kEngineArchive);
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
    EXPECT_EQ(app.current(), "versions/0.1.2");
    EXPECT_EQ(fs::read_symlink(home.path / ".local" / "bin" / "zirv"), app.root() / "current" / "zirv");
    for (const char* size : {"32x32", "128x128", "256x256"})
        EXPECT_TRUE(fs::is_regular_file(home.path / ".local/share/icons/hicolor" / size / "apps/zirv.png")) << size;

    // Started at login too: the entry names the current version's program, whichever runs.
    fs::create_directories(home.path / ".zirv");
    Settings settings = default_settings();
    settings.launch_at_login = true;
    std::ofstream(home.path / ".zirv" / "settings.json") << settings_json(settings);
    const fs::path login_entry = home.path / ".config" / "autostart" / "ZIRV.desktop";

    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    EXPECT_NE(read_file(login_entry).find("\nExec=\"" + (app.root() / "current" / "zirv").string() + "\" --autostart\n"),
              std::string::npos)
        << read_file(login_entry);
    // A fresh home opens on the setup tab, which offers the engine of the package.
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.setup [data-step=engine] button.primary')"))
        << app.js("return document.body.innerText;");
    app.run("document.querySelector('.setup [data-step=engine] button.primary').click();");
    ASSERT_TRUE(app.wait_js("!!document.querySelector('.setup [data-step=engine] .badge.ok')", 60s))
        << app.js("return document.body.innerText;");
    EXPECT_EQ(read_file(home.path / ".zirv" / "bin" / "whisper-cli"),
              read_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli"));

    // The first update: 0.1.2 to 0.2.0.
    offer(v2_, v2_.update_bytes);
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.check_for_update(), "更新する (v0.2.0)");
    app.press_install();
    EXPECT_EQ(app.process().wait_exit(60s), 0) << "the old version ends once the new one runs";
    ASSERT_TRUE(app.wait_single("0.2.0")) << "one instance, running from the new version's folder";
    EXPECT_EQ(app.current(), "versions/0.2.0");
    EXPECT_EQ(app.versions(), (std::vector<std::string>{"0.1.2", "0.2.0"})) << "the version before is kept";

    // The second update, from the restarted program: 0.2.0 to 0.3.0.
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.wait_loaded());
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    offer(v3_, v3_.update_bytes);
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");
    EXPECT_EQ(app.check_for_update(), "更新する (v0.3.0)");
    app.press_install();
    ASSERT_TRUE(app.wait_single("0.3.0"));
    EXPECT_EQ(app.current(), "versions/0.3.0");
    EXPECT_EQ(app.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"})) << "0.1.2 is gone, 0.2.0 is kept";
    EXPECT_NE(read_file(login_entry).find("\nExec=\"" + (app.root() / "current" / "zirv").string() + "\" --autostart\n"),
              std::string::npos);

    // `zirv` on the path runs the installed program: a second launch hands over to the running one.
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.wait_loaded());
    Ran second = run_command({(home.path / ".local" / "bin" / "zirv").string()}, app.env(), 30s);
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_EQ(app.running().size(), 1u);
    EXPECT_TRUE(app.shot("package-updated"));

    // Uninstalling removes the program and keeps the user's data.
    Ran removed = run_command({(app.root() / "current" / "install").string(), "--uninstall"}, app.env());
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_FALSE(fs::exists(app.root()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path / ".local" / "bin" / "zirv")));
    EXPECT_FALSE(fs::exists(home.path / ".local" / "share" / "applications" / "zirv.desktop"));
    EXPECT_FALSE(fs::exists(login_entry)) << "a login entry would only fail without the program";
    EXPECT_TRUE(fs::exists(home.path / ".zirv" / "bin" / "whisper-cli"));
}

TEST_F(PackageE2e, PackagesSignedWithAnotherKeyOrTamperedWithChangeNothing) {
    TempHome home;
    Installed app(home.path, program_env());
    ASSERT_EQ(app.install(base_.tarball).code, 0);
    ASSERT_TRUE(app.start_from_menu_entry()) << app.output();
    ASSERT_TRUE(app.wait_start_tab()) << app.js("return document.body.innerText;");
    ASSERT_TRUE(app.open_update_box()) << app.js("return document.body.innerText;");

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
    // The signed 0.2.0 package under a record that calls it 9.9.9.
    njson relabelled = njson::parse(v2_.record_text);
    relabelled["version"] = "9.9.9";

    struct Case {
        const char* name;
        std::string record, served;
        std::string offered;
        std::string error;
    };
    const Case cases[] = {
        {"foreign key", foreign_record.dump(), v2_.update_bytes, "0.2.0", std::string(update::kWrongKey)},
        {"tampered package", v2_.record_text, tampered, "0.2.0", std::string(update::kVerificationFailed)},
        {"record names another version", relabelled.dump(), v2_.update_bytes, "9.9.9",
         "failed to install the update: the package holds version 0.2.0, not 9.9.9"},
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

        EXPECT_EQ(app.current(), "versions/0.1.2");
        EXPECT_EQ(app.versions(), std::vector<std::string>{"0.1.2"});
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
    EXPECT_EQ(app.check_for_update(), "更新する (v0.2.0)");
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
    EXPECT_EQ(app.current(), "versions/0.1.2");
    EXPECT_EQ(app.versions(), (std::vector<std::string>{".staging-by-hand", "0.1.2"}));
}

// Nothing shipped tells where or by whom it was built: no path of the source or build tree, of the
// engine's build or of the builder's home in any file of the tarball, the update package or the
// engine archive, which holds the real engine as scripts/build-engine makes it.
TEST_F(PackageE2e, ShippedFilesCarryNoPathsOfTheBuildMachine) {
    const fs::path out = dir_->path / "out-real-engine";
    const Made made = package("0.4.0", out, keys_, hosts_->url("/dl"), ZIRV_TEST_ENGINE);
    ASSERT_FALSE(made.update_bytes.empty());

    const fs::path unpacked = dir_->path / "shipped";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked / "tarball");
    Ran untar = run_command({"/bin/tar", "-xzf", made.tarball.string(), "-C", (unpacked / "tarball").string()}, inherited_env());
    ASSERT_EQ(untar.code, 0) << untar.out;
    for (const auto& [name, zip] : {std::pair<std::string, fs::path>{"update", made.update_zip},
                                    {"engine", out / "0.4.0" / kEngineArchive}}) {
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
    EXPECT_EQ(programs, (std::vector<std::string>{"engine/whisper-cli", "tarball/zirv-0.4.0-linux-x86_64/zirv",
                                                  "update/zirv"}));
}

}  // namespace

