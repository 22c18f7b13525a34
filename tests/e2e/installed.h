// The program as a user has it installed: <home>/.local/share/zirv/versions/<version>/zirv with
// the link `current`, put there by the package's `install` script or by hand, started from the
// layout with a private home and driven through its test socket. Also the commands a test runs
// beside it and the sign-in of a fake account service.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "shell/test_hook_client.h"
#include "support/fake_http.h"

extern char** environ;

namespace zirv::test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This test's environment without what would point a program at another home or service.
inline std::map<std::string, std::string> inherited_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"ZIRV_REPLACES_PID", "ZIRV_API_BASE", "USERPROFILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        env.erase(drop);
    return env;
}

// Runs a command to its end; its exit code (none when it did not end in time) and its output.
struct Ran {
    std::optional<int> code;
    std::string out;
};
inline Ran run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto p = Process::spawn(argv, env);
    if (!p) return {std::nullopt, p.error()};
    Ran r;
    r.code = (*p)->wait_exit(limit);
    (*p)->out().wait_closed(std::chrono::seconds(5));
    (*p)->err().wait_closed(std::chrono::seconds(5));
    for (const auto& l : (*p)->out().lines()) r.out += l + "\n";
    for (const auto& l : (*p)->err().lines()) r.out += l + "\n";
    return r;
}

// The one account the fake services know; the driver signs in with it.
inline constexpr char kTestEmail[] = "user@example.com";
inline constexpr char kTestPassword[] = "pw";

// The account service's sign-in for a fake host: only the test account's e-mail and password are
// let in, so a sign-in that sent anything else fails where it happens. Nothing for other paths.
inline std::optional<FakeReply> answer_sign_in(const FakeRequest& r) {
    const std::pair<std::string, std::string> json_type = {"Content-Type", "application/json"};
    if (r.target == "/api/auth/login") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (r.method == "POST" && body.is_object() && body.value("email", "") == kTestEmail &&
            body.value("password", "") == kTestPassword)
            return reply(200, nlohmann::json{{"token", "t"}, {"email", kTestEmail}}.dump(), {json_type});
        return reply(401, R"({"error":"メールアドレスまたはパスワードが違います"})", {json_type});
    }
    if (r.target == "/api/auth/me") return reply(200, nlohmann::json{{"email", kTestEmail}}.dump(), {json_type});
    return std::nullopt;
}

class InstalledProgram : public PageDriver {
public:
    InstalledProgram(const std::filesystem::path& home, const std::map<std::string, std::string>& extra)
        : home_(home) {
        env_ = inherited_env();
        if (!env_.count("PULSE_SERVER") && env_.count("XDG_RUNTIME_DIR")) {
            const std::filesystem::path native = std::filesystem::path(env_["XDG_RUNTIME_DIR"]) / "pulse" / "native";
            if (std::filesystem::exists(native)) env_["PULSE_SERVER"] = "unix:" + native.string();
        }
        const std::filesystem::path run = home / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        env_["HOME"] = home.string();
        env_["XDG_RUNTIME_DIR"] = run.string();
        env_["XDG_CACHE_HOME"] = (home / ".cache").string();
        env_["TMPDIR"] = run.string();
        env_["ZIRV_TEST_HOOK_SOCKET"] = socket();
        for (const auto& [k, v] : extra) env_[k] = v;
    }
    ~InstalledProgram() override {
        client_.reset();
        // Whatever still runs from this layout was started by this test.
        for (pid_t pid : running()) ::kill(pid, SIGKILL);
        if (process_) process_->stop();
    }

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path root() const { return home_ / ".local" / "share" / "zirv"; }
    std::filesystem::path program() const { return root() / "current" / "zirv"; }
    std::filesystem::path login_entry() const { return home_ / ".config" / "autostart" / "ZIRV.desktop"; }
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
    std::filesystem::path current() const { return std::filesystem::read_symlink(root() / "current"); }
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root() / "versions", ec))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The layout by hand: `program` as the only version, `version`, made current.
    void place(const std::string& version, const std::filesystem::path& program) {
        std::filesystem::create_directories(root() / "versions" / version);
        std::filesystem::copy_file(program, root() / "versions" / version / "zirv",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directory_symlink(std::filesystem::path("versions") / version, root() / "current");
    }

    // Unpacks the tarball and runs its `install` as the user of this home (`extra` on top of its
    // environment).
    Ran install(const std::filesystem::path& tarball, const std::map<std::string, std::string>& extra = {}) {
        const std::filesystem::path unpack = home_ / "unpacked";
        std::filesystem::remove_all(unpack);
        std::filesystem::create_directories(unpack);
        Ran untar = run_command({"/bin/tar", "-xzf", tarball.string(), "-C", unpack.string()}, env_);
        EXPECT_EQ(untar.code, 0) << untar.out;
        const std::filesystem::path tree = *std::filesystem::directory_iterator(unpack);
        std::map<std::string, std::string> env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        return run_command({(tree / "install").string()}, env);
    }
    // Runs the installed `install --uninstall` (the one of the current version, or `script`).
    Ran uninstall(std::optional<std::filesystem::path> script = std::nullopt) {
        return run_command({(script ? *script : root() / "current" / "install").string(), "--uninstall"}, env_);
    }

    // Starts the current version's program, the way ~/.local/bin/zirv does, with `args`.
    bool start(const std::vector<std::string>& args = {}) { return start_exec(program().string(), args); }
    // Starts the program the way the menu entry does: its Exec line.
    bool start_from_menu_entry() {
        std::ifstream in(home_ / ".local" / "share" / "applications" / "zirv.desktop");
        std::string exec;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        EXPECT_EQ(exec, program().string());
        return start_exec(exec);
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
    bool alive() override { return !running().empty(); }

    // The version the connected program says it is.
    nlohmann::json app_version() { return js("return await window.__ZIRV__.invoke('app_version', {});"); }

    // The account tab, signed in with the test account (the update box lives there). Signs in
    // as a user does: the fields are typed into, and only once the page has taken the typed
    // values is the button pressed.
    bool open_update_box() {
        if (!click_tab("account")) return false;
        if (!wait_js("!!document.querySelector('#acc-email') || !!document.querySelector('.account .update-box')"))
            return false;
        if (js("return !!document.querySelector('.account .update-box');") == true) return true;
        const bool typed = run(std::string(R"JS(
            const type = (sel, v) => { const e = document.querySelector(sel); e.focus(); e.value = v;
                                       e.dispatchEvent(new Event('input', {bubbles: true})); };
            type('#acc-email', ')JS") + kTestEmail + R"JS(');
            type('#acc-pw', ')JS" + kTestPassword + R"JS(');
            // The page draws what was typed after the events; a task later it has.
            await new Promise(r => setTimeout(r, 0));)JS");
        if (!typed) return false;
        run("document.querySelector('.account button[type=submit]').click();");
        return wait_js("!!document.querySelector('.account .update-box')");
    }
    // The e-mail the account tab shows as signed in.
    nlohmann::json signed_in_email() {
        return js("return document.querySelector('.account .field .field-label')?.textContent ?? null;");
    }

    // Checks for an update; the install button's caption, or else the note that none is newer,
    // or else the error shown, or else the whole box's text.
    nlohmann::json check_for_update() {
        run(R"JS(
            const b = [...document.querySelectorAll('.update-box button')].find(b => !b.classList.contains('primary'));
            b.click();)JS");
        const std::string answered = "document.querySelector('.update-box button.primary, .update-box span.field-note, "
                                     ".update-box .error')";
        wait_js("!!" + answered);
        return js("return " + answered + "?.textContent ?? document.querySelector('.update-box')?.innerText;");
    }
    // The current version the update box names.
    nlohmann::json update_box_current() {
        return js("return document.querySelector('.update-box div.field-note')?.textContent ?? null;");
    }

    // Ends every process that runs from this install (SIGTERM, then SIGKILL); true when none
    // runs afterwards.
    bool stop_running() {
        for (pid_t pid : running()) ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && !running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t pid : running()) ::kill(pid, SIGKILL);
        for (int i = 0; i < 100 && !running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return running().empty();
    }

    void press_install() { run("document.querySelector('.update-box button.primary').click();"); }

    // Processes running a program from this install, with the version folder each runs from.
    std::map<pid_t, std::string> running_versions() const {
        std::map<pid_t, std::string> out;
        const std::string prefix = (root() / "versions").string() + "/";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec2;
            const std::string exe = std::filesystem::read_symlink(e.path() / "exe", ec2).string();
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
    bool wait_single(const std::string& version, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto r = running_versions();
            if (r.size() == 1 && r.begin()->second == version) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    bool start_exec(const std::string& exec, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {exec};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = Process::spawn(argv, env_);
        EXPECT_TRUE(p.ok()) << p.error();
        if (!p) return false;
        process_ = std::move(*p);
        return connect() && wait_loaded();
    }

    std::filesystem::path home_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> process_;
    std::optional<shell::TestHookClient> client_;
};

}  // namespace zirv::test
