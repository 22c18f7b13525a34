// Helpers for the web UI's end-to-end tests: a temporary home, the program with its page ready,
// scripts whose results come back as JSON values, waits on page conditions, and screenshots of
// the test desktop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "e2e/program.h"

namespace zirv::test {

// A fresh folder under /tmp, removed at the end.
struct TempHome {
    std::filesystem::path path;
    TempHome() {
        char tmpl[] = "/tmp/zirv-ui-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
};

// Options for a start with the given home.
inline ProgramOptions home_options(const std::filesystem::path& home) {
    ProgramOptions o;
    o.home = home;
    return o;
}

// Lowercase hex SHA-256 of `data`, as engine pins are written.
inline std::string sha256_hex(const std::string& data) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Where screenshots go: $ZIRV_UI_SHOTS or /tmp/zirv-ui-shots.
inline std::filesystem::path screenshot_dir() {
    const char* d = std::getenv("ZIRV_UI_SHOTS");
    return d && *d ? std::filesystem::path(d) : std::filesystem::path("/tmp/zirv-ui-shots");
}

// The whole test screen as <dir>/<name>.png; true when the file was written.
inline bool screenshot(const std::string& name) {
    const auto dir = screenshot_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / (name + ".png");
    std::filesystem::remove(file, ec);
    const std::string cmd = "import -window root '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::file_size(file, ec) > 0;
}

// Page helpers over any way of running a script in the main window.
class PageDriver {
public:
    virtual ~PageDriver() = default;
    // The script's result as JSON text (the script is an async function body).
    virtual Result<std::string> eval(const std::string& script) = 0;
    virtual bool alive() = 0;

    // Runs `script`; its result as a JSON value, or the string "eval failed: ..." when the
    // script could not run.
    nlohmann::json js(const std::string& script) {
        auto r = eval(script);
        if (!r) return "eval failed: " + r.error();
        auto v = nlohmann::json::parse(*r, nullptr, false);
        return v.is_discarded() ? nlohmann::json(nullptr) : v;
    }

    // Waits until the expression is true in the page; true when it became so within `limit`.
    bool wait_js(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const std::string script = "return !!(" + expression + ");";
        for (;;) {
            if (js(script) == true) return true;
            if (std::chrono::steady_clock::now() > until || !alive()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Waits until the page has loaded with its bridge.
    bool wait_loaded(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return wait_js("document.readyState === 'complete' && typeof window.__ZIRV__ === 'object'", limit);
    }

    // Clicks the tab and waits until it is the current one.
    bool click_tab(const std::string& id) {
        const std::string sel = "'.tabs button[data-tab=" + id + "]'";
        if (!wait_js("!!document.querySelector(" + sel + ")")) return false;
        js("document.querySelector(" + sel + ").click(); return true;");
        return wait_js("document.querySelector('.tabs button.active')?.dataset.tab === '" + id + "'");
    }

    // Runs `script` (a statement list) and reports whether it got to its end.
    bool run(const std::string& script) { return js(script + "\nreturn true;") == true; }

    // A screenshot once the page has drawn its current state.
    bool shot(const std::string& name) {
        js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        return screenshot(name);
    }
};

// The built program, started by the harness.
class UiProgram : public PageDriver {
public:
    // Starts the program and waits until the main window's page answers; null (with a test
    // failure recorded) when it does not.
    static std::unique_ptr<UiProgram> start(ProgramOptions options) {
        auto p = Program::start(std::move(options));
        EXPECT_TRUE(p.ok()) << p.error();
        if (!p) return nullptr;
        // The web process can be slow to come up on a loaded machine.
        if (!(*p)->wait_page("main", std::chrono::seconds(60))) {
            ADD_FAILURE() << "the main window's page never loaded";
            return nullptr;
        }
        return std::unique_ptr<UiProgram>(new UiProgram(std::move(*p)));
    }

    Program& program() { return *program_; }
    Result<std::string> eval(const std::string& script) override { return program_->eval(script); }
    bool alive() override { return program_->process().running(); }

private:
    explicit UiProgram(std::unique_ptr<Program> p) : program_(std::move(p)) {}
    std::unique_ptr<Program> program_;
};

}  // namespace zirv::test
