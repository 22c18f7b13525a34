// The update box in the real program, installed in the versions/current layout, against a fake
// update service: a newer version is found, installed and restarted into (exactly one instance
// afterwards); a package signed by a foreign key, a tampered package and a tampered trusted
// comment are refused with their texts and change nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "download/zip_fixture.h"
#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "shell/test_hook_client.h"
#include "support/fake_http.h"
#include "update/minisign.h"
#include "update/minisign_signer.h"

extern char** environ;

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr char kStartedLine[] = "[ui-e2e] version 0.2.0 started";

// The program installed as <root>/versions/0.1.2/zirv with <root>/current pointing at it, run
// with a private home like the harness gives, driven through its test socket.
class LayoutProgram : public PageDriver {
public:
    LayoutProgram(const fs::path& home, std::map<std::string, std::string> extra) : home_(home) {
        root_ = home / "install";
        fs::create_directories(root_ / "versions" / "0.1.2");
        fs::copy_file(program_path(), old_program(), fs::copy_options::overwrite_existing);
        fs::create_directory_symlink("versions/0.1.2", root_ / "current");

        const fs::path run = home / "run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env_[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (!env_.count("PULSE_SERVER") && env_.count("XDG_RUNTIME_DIR")) {
            const fs::path native = fs::path(env_["XDG_RUNTIME_DIR"]) / "pulse" / "native";
            if (fs::exists(native)) env_["PULSE_SERVER"] = "unix:" + native.string();
        }
        for (const char* drop : {"USERPROFILE", "ZIRV_REPLACES_PID", "ZIRV_API_BASE"}) env_.erase(drop);
        env_["HOME"] = home.string();
        env_["XDG_RUNTIME_DIR"] = run.string();
        env_["XDG_CONFIG_HOME"] = (home / ".config").string();
        env_["XDG_DATA_HOME"] = (home / ".local" / "share").string();
        env_["XDG_CACHE_HOME"] = (home / ".cache").string();
        env_["TMPDIR"] = run.string();
        env_["ZIRV_TEST_HOOK_SOCKET"] = socket();
        for (auto& [k, v] : extra) env_[k] = v;
    }
    ~LayoutProgram() override {
        client_.reset();
        // Whatever still runs from this layout was started by this test.
        for (pid_t pid : running_pids()) ::kill(pid, SIGKILL);
        if (process_) process_->stop();
    }

    fs::path root() const { return root_; }
    fs::path old_program() const { return root_ / "versions" / "0.1.2" / "zirv"; }
    std::string socket() const { return (home_ / "hook.sock").string(); }
    Process& process() { return *process_; }

    bool start() {
        auto p = Process::spawn({(root_ / "current" / "zirv").string()}, env_);
        EXPECT_TRUE(p.ok()) << p.error();
        if (!p) return false;
        process_ = std::move(*p);
        return connect() && wait_loaded();
    }
    // A fresh connection to whichever process serves the socket now.
    bool connect() {
        client_.reset();
        auto c = shell::TestHookClient::connect(socket(), std::chrono::seconds(60));
        EXPECT_TRUE(c.ok()) << c.error();
        if (!c) return false;
        client_.emplace(std::move(*c));
        return true;
    }
    Result<std::string> eval(const std::string& script) override {
        if (!client_) return err("not connected");
        return client_->eval("main", script);
    }
    bool alive() override { return !running_pids().empty(); }

    // The processes running the program copy of this layout.
    std::vector<pid_t> running_pids() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec2;
            const fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
            if (!ec2 && exe == old_program()) out.push_back(std::stoi(name));
        }
        return out;
    }

private:
    fs::path home_, root_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> process_;
    std::optional<shell::TestHookClient> client_;
};

// The fake web service: sign-in, and the update service offering 0.2.0 with `signature`.
class UpdateService {
public:
    UpdateService()
        : server_([this](const FakeRequest& r) { return answer(r); }) {}

    std::string base() { return server_.url(""); }
    std::map<std::string, std::string> env(const std::string& pubkey) {
        return {{"ZIRV_API_BASE", base()},
                {"ZIRV_TEST_UPDATE_ENDPOINT", server_.url("/api/update/{{target}}/{{arch}}/{{current_version}}")},
                {"ZIRV_TEST_UPDATE_PUBKEY", pubkey}};
    }
    void offer(std::string package, std::string signature) {
        std::lock_guard lock(m_);
        package_ = std::move(package);
        signature_ = std::move(signature);
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(m_);
        return targets_;
    }
    std::vector<std::string> accept_headers() {
        std::lock_guard lock(m_);
        return accept_;
    }

private:
    FakeReply answer(const FakeRequest& r) {
        std::lock_guard lock(m_);
        targets_.push_back(r.target);
        if (r.target == "/api/auth/login")
            return reply(200, R"({"token":"t","email":"user@example.com"})", {{"Content-Type", "application/json"}});
        if (r.target.rfind("/api/update/", 0) == 0) {
            accept_.push_back(r.header("Accept").value_or(""));
            njson rec = {{"version", "0.2.0"},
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
    FakeHttpServer server_;
};

// The package of version 0.2.0: a launcher that leaves its mark and runs the real program.
std::string make_package(const fs::path& dir, const fs::path& real_program) {
    const std::string launcher = "#!/bin/sh\necho '" + std::string(kStartedLine) + "'\necho run >> \"$HOME/0.2.0-runs\"\nexec '" +
                                 real_program.string() + "' \"$@\"\n";
    const fs::path zip = dir / "pkg.zip";
    write_zip(zip, {{"zirv", launcher, 0100755}, {"VERSION", "0.2.0\n", 0100644}});
    std::string bytes = read_bytes(zip);
    fs::remove(zip);
    return bytes;
}

size_t count_lines(const fs::path& p) {
    std::ifstream in(p);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void prepare_ready_home(const fs::path& home) {
    const fs::path app = home / ".zirv";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "models");
    fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", app / "bin" / "whisper-cli");
    std::ofstream(app / "models" / "ggml-small.bin") << "model";
}

TEST(UiUpdate, ANewerVersionIsInstalledAndRestartedIntoWithOneInstanceAfterwards) {
    TempHome home;
    prepare_ready_home(home.path);
    MinisignKeys keys;
    UpdateService service;
    LayoutProgram program(home.path, service.env(keys.public_key_config()));
    const std::string pkg = make_package(home.path, program.old_program());
    service.offer(pkg, keys.sign(pkg));

    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.open_update_box()) << program.js("return document.body.innerText;");
    EXPECT_EQ(program.check_for_update(), "更新する (v0.2.0)");
    ASSERT_FALSE(service.targets().empty());
    EXPECT_EQ(service.accept_headers(), std::vector<std::string>{"application/json"});
    bool asked = false;
    for (const auto& t : service.targets()) asked |= t == "/api/update/linux/x86_64/0.1.2";
    EXPECT_TRUE(asked);

    program.press_install();
    // The old process ends with 0 once the new version is running.
    EXPECT_EQ(program.process().wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(program.process().out().wait_for(kStartedLine, std::chrono::seconds(30)));
    EXPECT_EQ(fs::read_symlink(program.root() / "current"), "versions/0.2.0");
    EXPECT_EQ(count_lines(home.path / "0.2.0-runs"), 1u);

    // The new process serves the page; it is the only one running.
    ASSERT_TRUE(program.connect());
    ASSERT_TRUE(program.wait_loaded());
    EXPECT_EQ(program.running_pids().size(), 1u);
    EXPECT_EQ(program.process().out().count("既に起動しているため"), 0u)
        << "the new process never took the old one for a running instance";
    EXPECT_TRUE(program.shot("update-restarted"));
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        prepare_ready_home(home.path);
        MinisignKeys keys, foreign;
        UpdateService service;
        LayoutProgram program(home.path, service.env(keys.public_key_config()));
        const std::string pkg = make_package(home.path, program.old_program());
        std::string served = pkg;
        if (c.tamper_package) served[served.size() / 2] ^= 0x20;
        std::string signature = (c.foreign_key ? foreign : keys).sign(pkg, true, "file:a");
        if (c.tamper_comment) {
            std::string file = update::base64_decode(signature).value();
            file.replace(file.find("file:a"), 6, "file:b");
            signature = update::base64_encode(file);
        }
        service.offer(served, signature);

        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.open_update_box()) << program.js("return document.body.innerText;");
        EXPECT_EQ(program.check_for_update(), "更新する (v0.2.0)");
        program.press_install();
        ASSERT_TRUE(program.wait_js("!!document.querySelector('.update-box .error')", std::chrono::seconds(60)))
            << program.js("return document.body.innerText;");
        EXPECT_EQ(program.js("return document.querySelector('.update-box .error').textContent;"), std::string(c.error));
        if (c.foreign_key) {
            EXPECT_TRUE(program.shot("update-foreign-key"));
        }

        EXPECT_EQ(fs::read_symlink(program.root() / "current"), "versions/0.1.2");
        EXPECT_FALSE(fs::exists(program.root() / "versions" / "0.2.0"));
        EXPECT_FALSE(fs::exists(home.path / "0.2.0-runs"));
        EXPECT_TRUE(program.process().running());
        EXPECT_EQ(program.running_pids().size(), 1u);
    }
}

}  // namespace
