// Soak of the page bridge: the real program (a build with ZIRV_TEST_HOOKS) in a private home, its
// main window's page calling a mixed set of every command that only reads, plus a few that are
// refused, at a fixed rate for a fixed time without waiting for earlier answers. Prints the calls
// answered and refused, the latency of an answer (p50, p99, max) and the resident memory of the
// program and of each of its web processes before, during and after the run: the memory should
// stay flat.
//
//   bench/bridge/run.sh [--rate N] [--seconds N]     (runs this inside a private test desktop)
//
// The history holds 30 Japanese rows, so that `history_list` answers with a long reply.
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/program.h"
#include "history/history.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zirv::test::Program;
using zirv::test::ProgramOptions;

namespace {

// The direct children of `pid` (the web and network processes of its pages).
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) out.push_back(pid_t(std::stol(e.path().filename().string())));
    }
    return out;
}

std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", key.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

long rss_kb(pid_t pid) {
    std::string v = status_field(pid, "VmRSS");
    return v.empty() ? 0 : std::stol(v);
}

// "zirv 123.4 MB | WebKitWebProces 210.0 MB | ..."
std::string memory_line(pid_t program) {
    std::ostringstream out;
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", double(rss_kb(program)) / 1024);
    out << "zirv " << mb << " MB";
    for (pid_t c : children(program)) {
        std::snprintf(mb, sizeof mb, "%.1f", double(rss_kb(c)) / 1024);
        out << " | " << status_field(c, "Name") << " (" << c << ") " << mb << " MB";
    }
    return out.str();
}

// Starts the soak in the page and returns at once; the page keeps its figures in window.__soak.
std::string soak_script(int rate, int seconds) {
    const nlohmann::json reads = nlohmann::json::array({
        {"get_settings", nlohmann::json::object()},
        {"history_list", {{"query", ""}, {"limit", 30}}},
        {"history_list", {{"query", "会議"}}},
        {"get_diagnostics", nlohmann::json::object()},
        {"app_version", nlohmann::json::object()},
        {"setup_status", nlohmann::json::object()},
        {"model_catalog", nlohmann::json::object()},
        {"get_account", nlohmann::json::object()},
    });
    // Refused before they do anything: an unknown command and arguments of the wrong type.
    const nlohmann::json refused = nlohmann::json::array({
        {"no_such_command", nlohmann::json::object()},
        {"history_delete", {{"id", "not a number"}}},
        {"history_list", {{"query", 5}}},
    });
    return "const reads = " + reads.dump() + ", refused = " + refused.dump() + ";\n"
           "const rate = " + std::to_string(rate) + ", total = rate * " + std::to_string(seconds) + ";\n"
           "const s = window.__soak = { sent: 0, answered: 0, refused: 0, wrong: 0, lat: [], done: false };\n"
           "const start = performance.now();\n"
           "const settle = () => { if (s.answered + s.refused + s.wrong === total) s.done = true; };\n"
           "const fire = () => {\n"
           "  const n = s.sent++;\n"
           "  const bad = n % 10 === 9;\n"
           "  const [cmd, args] = bad ? refused[n % refused.length] : reads[n % reads.length];\n"
           "  const t0 = performance.now();\n"
           "  window.__ZIRV__.invoke(cmd, args).then(\n"
           "    () => { s.lat.push(performance.now() - t0); if (bad) s.wrong++; else s.answered++; settle(); },\n"
           "    () => { s.lat.push(performance.now() - t0); if (bad) s.refused++; else s.wrong++; settle(); });\n"
           "};\n"
           "const timer = setInterval(() => {\n"
           "  const due = Math.min(total, Math.floor((performance.now() - start) * rate / 1000));\n"
           "  while (s.sent < due) fire();\n"
           "  if (s.sent >= total) clearInterval(timer);\n"
           "}, 4);\n"
           "return true;";
}

const char* kProgress =
    "const s = window.__soak; return { sent: s.sent, answered: s.answered, refused: s.refused, wrong: s.wrong,"
    " done: s.done };";
const char* kFigures =
    "const s = window.__soak; const l = Float64Array.from(s.lat).sort();"
    " const at = (q) => l.length ? l[Math.min(l.length - 1, Math.floor(q * l.length))] : 0;"
    " return { p50: at(0.5), p99: at(0.99), max: l.length ? l[l.length - 1] : 0 };";

}  // namespace

int main(int argc, char** argv) {
    int rate = 1000, seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rate") rate = std::atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    if (rate <= 0 || seconds <= 0) {
        std::cerr << "usage: bridge_soak [--rate CALLS_PER_SECOND] [--seconds N]\n";
        return 2;
    }

    char tmpl[] = "/tmp/zirv-soak-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / ".zirv");
    if (!zirv::open_history_db_in(home / ".zirv")) return 1;
    for (int i = 0; i < 30; ++i) {
        zirv::Status s = zirv::insert_history("今日の会議の議事録を共有します。第" + std::to_string(i) + "項は来週までに確認してください。",
                                        "editor");
        if (!s) return 1;
    }

    ProgramOptions options;
    options.home = home;
    auto started = Program::start(options);
    if (!started) {
        std::cerr << "the program did not start: " << started.error() << "\n";
        return 1;
    }
    auto& p = **started;
    if (!p.wait_page("main")) {
        std::cerr << "the page did not load\n";
        return 1;
    }
    std::this_thread::sleep_for(3s);  // let start-up settle before the first reading
    const pid_t pid = p.process().pid();
    std::cout << "rate " << rate << " calls/s for " << seconds << " s\n";
    std::cout << "RSS start: " << memory_line(pid) << "\n";

    if (auto r = p.eval(soak_script(rate, seconds)); !r) {
        std::cerr << "the soak did not start: " << r.error() << "\n";
        return 1;
    }
    nlohmann::json progress;
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = t0 + std::chrono::seconds(seconds) + 60s;
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_for(1s);
        if (!p.process().running()) {
            std::cout << "the program ended during the soak (stderr below)\n";
            for (const auto& line : p.process().err().lines()) std::cout << "  " << line << "\n";
            return 1;
        }
        auto r = p.eval(kProgress);
        if (!r) {
            std::cout << "the page did not answer: " << r.error() << "\n";
            return 1;
        }
        progress = nlohmann::json::parse(*r, nullptr, false);
        if (tick % 10 == 0)
            std::cout << "  " << tick << " s: answered " << progress.value("answered", 0) << ", RSS " << memory_line(pid)
                      << "\n";
        if (progress.value("done", false) || std::chrono::steady_clock::now() > limit) break;
    }
    auto figures_text = p.eval(kFigures);
    auto figures = nlohmann::json::parse(figures_text ? *figures_text : "{}", nullptr, false);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("calls sent %d, answered %d, refused as expected %d, wrong outcome %d (in %.1f s)\n",
                progress.value("sent", 0), progress.value("answered", 0), progress.value("refused", 0),
                progress.value("wrong", 0), took);
    std::printf("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", figures.value("p50", 0.0),
                figures.value("p99", 0.0), figures.value("max", 0.0));
    std::this_thread::sleep_for(3s);
    std::cout << "RSS end:   " << memory_line(pid) << "\n";
    const bool ok = progress.value("done", false) && progress.value("wrong", 1) == 0 && p.process().running();
    std::cout << (ok ? "soak passed" : "soak FAILED") << "\n";
    p.process().stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok ? 0 : 1;
}
