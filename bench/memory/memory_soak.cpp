// Memory over a long day of use: the real program (a build with ZIRV_TEST_HOOKS) with a stand-in
// engine that answers at once, a tray to hide the main window into, and a paste target window in
// front. It runs N dictations (right Alt held through XTest for 0.5 to 1.4 s, then let go; a
// silent stream keeps the microphone delivering, and the page gets its level readings) and, unless --dictations-only, one page action
// after each, in turn:
//   the history tab with a search typed and cleared, the settings tab with the AI switch turned
//   on, then off, a whole settings record saved through the bridge, the main window closed (it
//   hides into the tray) and shown again from the tray menu.
// Five actions, so that readings every 50 or 100 dictations all find the window shown on the
// history tab: a hidden window has let go of its drawing surfaces (some MB in the program and in
// the web process), which would show as growth or shrinkage between readings.
// Every --every dictations it prints the private memory (USS: Private_Clean + Private_Dirty from
// /proc/PID/smaps_rollup) of the program and of each process under it, their sum, and the
// program's [heap] mapping; at the end the growth per 100 dictations after the first 100 (the
// line fitted through the readings, and the plain difference), for the program and the whole.
//
//   bench/memory/run.sh [--dictations N] [--every N] [--dictations-only] [--settle SECONDS]
//                       [--keep FOLDER] [--actions N] [--actions-only] [--only KIND]
// --keep FOLDER: at each reading the program's and the web process's smaps and glibc malloc_info
// go there, and the program's error output so far (see keep_details).
// For finding which use grows the web process (the default run is none of these):
// --actions N: N page actions after each dictation (0: none, as --dictations-only);
// --actions-only: the rounds without the dictation; --only KIND: every action the one named
// (history, ai, save, hide, or eval: scripts through the test hook that only read the page);
// --history N: the history holds N dictations at the start (the history tab lists the newest 200,
// so 200 takes the list's filling out of the growth).
//
// Environment given to the program: everything in the driver's own environment, so MALLOC_ARENA_MAX
// and the like can be tried from the command line. For the web process: JSC_logGC=1 (with --keep)
// logs every script collection and the heap it left (the "=> NNNkb" of its END line);
// JSC_useGenerationalGC=0 makes every collection a full one; Malloc=1 hands WebKit's allocations
// to glibc's malloc, whose totals --keep then shows.
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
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

#include "e2e/desktop_tools.h"
#include "history/history.h"
#include "e2e/program.h"
#include "support/paste_target_client.h"
#include "support/x11_clipboard_tools.h"
#include "support/xtest_keys.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace zirv::test;

namespace {

constexpr char kStartLine[] = "[hotkey] ▶ 録音開始";
constexpr char kTranscribedLine[] = "[transcribe] 「";
constexpr char kEngineSays[] = "今日は天気です";

// The processes under `pid` (its web and network processes), in the order of their ids.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t pp = 0;
        rest >> state >> pp;
        parent[pid_t(std::stol(name))] = pp;
    }
    std::vector<pid_t> out;
    for (size_t i = 0, n = 0;; n = out.size()) {
        for (const auto& [c, pp] : parent)
            if (pp == pid || std::find(out.begin() + long(i), out.begin() + long(n), pp) != out.begin() + long(n))
                if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        if (out.size() == n) break;
        i = n;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct Private {
    long uss = 0;   // Private_Clean + Private_Dirty, kB
    long anon = 0;  // Anonymous, kB
};

// USS counts a library's pages only while no other process maps them, so it drops when other
// WebKit programs start on the machine; the anonymous part is the process's own alone.
Private private_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Private p;
    for (std::string line; std::getline(in, line);) {
        const bool uss = line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0;
        const bool anon = line.rfind("Anonymous:", 0) == 0;
        if (uss || anon) (uss ? p.uss : p.anon) += std::stol(line.substr(line.find(':') + 1));
    }
    return p;
}

// The resident size of the [heap] mapping in kB.
long heap_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    bool heap = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17)
            heap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
        else if (heap && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return 0;
}

struct Reading {
    int dictations = 0;
    long program_kb = 0, whole_kb = 0, heap = 0;        // USS, [heap]
    long program_anon = 0, whole_anon = 0;              // anonymous
    std::vector<std::pair<std::string, Private>> others;  // name (pid)
};

Reading read_memory(pid_t program, int dictations) {
    Reading r;
    r.dictations = dictations;
    const Private own = private_kb(program);
    r.program_kb = own.uss;
    r.program_anon = own.anon;
    r.heap = heap_kb(program);
    r.whole_kb = r.program_kb;
    r.whole_anon = r.program_anon;
    for (pid_t c : descendants(program)) {
        const Private p = private_kb(c);
        r.others.emplace_back(process_name(c) + " (" + std::to_string(c) + ")", p);
        r.whole_kb += p.uss;
        r.whole_anon += p.anon;
    }
    return r;
}

std::string mb(long kb) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", double(kb) / 1024);
    return s;
}

void print(const Reading& r) {
    std::cout << "after " << r.dictations << " dictations: USS (anon) program " << mb(r.program_kb) << " ("
              << mb(r.program_anon) << ") MB, [heap] " << mb(r.heap) << " MB";
    for (const auto& [name, p] : r.others) std::cout << " | " << name << " " << mb(p.uss) << " (" << mb(p.anon) << ")";
    std::cout << " | whole " << mb(r.whole_kb) << " (" << mb(r.whole_anon) << ") MB" << std::endl;
}

// Least-squares slope of kB over dictations, in MB per 100 dictations.
double slope_per_100(const std::vector<Reading>& rs, long Reading::*field) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& r : rs) {
        const double x = r.dictations, y = double(r.*field);
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 100 / 1024;
}

struct Options {
    int dictations = 1000;
    int every = 100;
    bool page_actions = true;
    bool dictate = true;          // --actions-only: rounds of page actions without a dictation
    int actions = 1;              // page actions per round
    int only = -1;                // --only KIND: that page action every time (see kActionNames)
    int history = 0;              // --history N: dictations already in the history at the start
    int settle = 3;
    fs::path keep;  // where the program's smaps and malloc statistics go at each reading
};

// The page actions by name for --only: "ai" turns the switch on and off in turn; "eval" is the
// bench's own way in alone (scripts run in the page through the test hook that read it and change
// nothing), to tell its cost from the page's own work.
constexpr const char* kActionNames[] = {"history", "ai", "save", "hide", "eval"};

// The page action case (see Soak::page_action) for the `n`th action.
int action_case(int only, int n) {
    switch (only) {
        case -1: return n % 5;
        case 1: return 2 - n % 2;  // on first
        default: return only == 0 ? 0 : only + 1;
    }
}

// For finding where memory went: the program's /proc/PID/smaps and glibc's malloc_info (per
// arena: in use, free, top) as files named by the count of dictations. malloc_info is called
// through gdb, which stops the program for a moment.
void keep_details(const fs::path& dir, pid_t pid, int dictations, const std::vector<std::string>& err_lines) {
    const std::string n = std::to_string(dictations);
    // A /proc file shows a size of 0, so it is read, not copied.
    const auto copy_smaps = [&](pid_t from, const std::string& name) {
        std::ifstream in("/proc/" + std::to_string(from) + "/smaps");
        std::ofstream(dir / name) << in.rdbuf();
    };
    copy_smaps(pid, "smaps-" + n);
    for (pid_t c : descendants(pid))
        if (process_name(c) == "WebKitWebProces") copy_smaps(c, "web-smaps-" + n);
    {
        // The error output so far: with JSC_logGC=1 in the environment the web process's script
        // collections and the heap each left behind.
        std::ofstream out(dir / "stderr");
        for (const auto& line : err_lines) out << line << "\n";
    }
    const auto malloc_info = [&](pid_t from, const std::string& name) {
        const std::string out = (dir / name).string();
        const std::string cmd =
            "gdb -p " + std::to_string(from) + " -batch -nx"
            " -ex 'set $f = ((void*(*)(const char*, const char*))fopen)(\"" + out + "\", \"w\")'"
            " -ex 'call ((int(*)(int, void*))malloc_info)(0, $f)'"
            " -ex 'call ((int(*)(void*))fclose)($f)' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::cerr << "gdb could not read the malloc statistics of " << from << "\n";
    };
    malloc_info(pid, "malloc-" + n + ".xml");
    // The web process's too: glibc's heap holds what the drawing and font libraries allocate, and
    // everything of WebKit's own when it runs with Malloc=1 (its allocator handing over to glibc's).
    for (pid_t c : descendants(pid))
        if (process_name(c) == "WebKitWebProces") malloc_info(c, "web-malloc-" + n + ".xml");
}

class Soak {
public:
    Soak(Program& p, PasteTarget& target, XTestKeys& keys) : p_(p), target_(target), keys_(keys) {}

    bool dictate(int n) {
        const size_t starts = p_.process().out().count(kStartLine);
        if (!keys_.press("Alt_R")) return fail("the key press did not go out");
        if (!wait([&] { return p_.process().out().count(kStartLine) > starts; }, 15s))
            return fail("no recording started at dictation " + std::to_string(n));
        // Held as long as a few words take to say: 0.5 to 1.4 s, in turn.
        std::this_thread::sleep_for(500ms + 100ms * (n % 10));
        if (!keys_.release("Alt_R")) return fail("the key release did not go out");
        if (!wait([&] { return p_.process().out().count(kTranscribedLine) >= size_t(n); }, 30s))
            return fail("dictation " + std::to_string(n) + " was not transcribed");
        // Any text counts: on a busy machine the window may get the user's clipboard back instead
        // (counted at the end); what matters here is that the dictation is over.
        if (!wait([&] { return target_.with_prefix("paste").size() >= size_t(n); }, 30s))
            return fail("dictation " + std::to_string(n) + " was not pasted");
        // The clipboard is put back a moment after the paste; the next press waits for that.
        std::this_thread::sleep_for(400ms);
        return true;
    }

    bool page_action(int n) {
        switch (n) {
            case 0: {  // the history tab, a search typed and cleared
                if (!click_tab("history")) return fail("the history tab did not open");
                if (!run_js("const s = document.querySelector('input.search');"
                            "const set = (v) => { s.value = v; s.dispatchEvent(new Event('input', {bubbles: true})); };"
                            "set('天気'); await new Promise(r => setTimeout(r, 150)); set('');"
                            "await new Promise(r => setTimeout(r, 150));"))
                    return fail("the history search did not run");
                return true;
            }
            case 1:
            case 2: {  // the AI switch turned on, then off
                const bool want = n == 1;
                if (!click_tab("settings")) return fail("the settings tab did not open");
                if (!run_js("document.querySelector('.ai-section input[type=checkbox]').click();"))
                    return fail("no AI switch");
                if (!wait([&] { return ai_enabled() == want; }, 10s)) return fail("the AI switch was not saved");
                return true;
            }
            case 3: {  // a whole settings record saved through the bridge
                auto s = p_.invoke("get_settings");
                if (!s) return fail("get_settings: " + s.error());
                auto r = p_.invoke("update_settings", "{\"settings\":" + *s + "}");
                if (!r) return fail("update_settings: " + r.error());
                auto h = p_.invoke("history_list", R"({"query":"天気"})");
                if (!h) return fail("history_list: " + h.error());
                return true;
            }
            case 5: {  // scripts through the test hook that only read the page
                for (int i = 0; i < 4; ++i)
                    if (!run_js("void document.querySelector('.tabs button.active')?.dataset.tab;"))
                        return fail("the script did not run");
                return true;
            }
            default: {  // the main window closed (it hides into the tray) and shown again from the tray
                auto d = p_.driver();
                if (!d || !(*d)->close_window("main").ok()) return fail("the main window did not close");
                if (!wait_window_viewable("ZIRV", false)) return fail("the main window stayed");
                if (!(*d)->choose_tray_item("main-tray", "show").ok()) return fail("the tray did not answer");
                if (!wait_window_viewable("ZIRV", true)) return fail("the main window did not come back");
                // The shown window took the keyboard focus; the user goes back to their window.
                XDisplay x;
                const auto w = x ? x.titled("zirv paste target") : std::nullopt;
                if (!w) return fail("no paste target window");
                XSetInputFocus(x.get(), *w, RevertToParent, CurrentTime);
                XSync(x.get(), False);
                return true;
            }
        }
    }

    const std::string& why() const { return why_; }

private:
    template <class F>
    static bool wait(F done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }
    bool run_js(const std::string& script) {
        auto r = p_.eval(script + "\nreturn true;");
        return r && *r == "true";
    }
    bool click_tab(const std::string& id) {
        const std::string sel = "'.tabs button[data-tab=" + id + "]'";
        if (!run_js("document.querySelector(" + sel + ").click();")) return false;
        return wait(
            [&] {
                auto r = p_.eval("return document.querySelector('.tabs button.active')?.dataset.tab === '" + id + "';");
                return r && *r == "true";
            },
            10s);
    }
    bool ai_enabled() {
        auto s = p_.invoke("get_settings");
        if (!s) return false;
        auto v = json::parse(*s, nullptr, false);
        return !v.is_discarded() && v["ai"].value("enabled", false);
    }

    Program& p_;
    PasteTarget& target_;
    XTestKeys& keys_;
    std::string why_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dictations" && i + 1 < argc) o.dictations = std::atoi(argv[++i]);
        else if (a == "--every" && i + 1 < argc) o.every = std::atoi(argv[++i]);
        else if (a == "--settle" && i + 1 < argc) o.settle = std::atoi(argv[++i]);
        else if (a == "--dictations-only") o.page_actions = false;
        else if (a == "--actions-only") o.dictate = false;
        else if (a == "--actions" && i + 1 < argc) o.actions = std::atoi(argv[++i]);
        else if (a == "--history" && i + 1 < argc) o.history = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) {
            const std::string k = argv[++i];
            for (int j = 0; j < int(std::size(kActionNames)); ++j)
                if (k == kActionNames[j]) o.only = j;
            if (o.only < 0) {
                std::cerr << "--only: history, ai, save, hide or eval\n";
                return 2;
            }
        }
        else if (a == "--keep" && i + 1 < argc) o.keep = argv[++i];
        else {
            std::cerr << "usage: memory_soak [--dictations N] [--every N] [--dictations-only] [--settle SECONDS]"
                         " [--keep FOLDER] [--actions N] [--actions-only] [--only KIND] [--history N]\n";
            return 2;
        }
    }
    if (o.dictations <= 0 || o.every <= 0 || o.actions < 0 || o.history < 0) return 2;
    if (!o.page_actions || o.actions == 0) o.page_actions = false, o.actions = 0;
    if (!o.dictate && !o.page_actions) {
        std::cerr << "--actions-only and --dictations-only leave nothing to do\n";
        return 2;
    }


    char tmpl[] = "/tmp/zirv-memory-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / ".zirv" / "bin");
    fs::create_directories(home / ".zirv" / "models");
    std::ofstream(home / ".zirv" / "models" / "ggml-small.bin") << "model";
    {
        std::ofstream engine(home / ".zirv" / "bin" / "whisper-cli");
        engine << "#!/bin/sh\necho " << kEngineSays << "\n";
    }
    fs::permissions(home / ".zirv" / "bin" / "whisper-cli", fs::perms::owner_all);

    if (o.history > 0) {
        auto db = zirv::HistoryDb::open(home / ".zirv");
        if (!db) {
            std::cerr << "the history could not be filled: " << db.error() << "\n";
            return 1;
        }
        for (int i = 0; i < o.history; ++i)
            if (!(*db)->insert(kEngineSays, "")) {
                std::cerr << "the history could not be filled\n";
                return 1;
            }
    }
    // A tray, so that closing the main window hides it instead of ending the program.
    auto tray = start_system_tray();
    if (!tray) {
        std::cerr << "trayer did not start\n";
        return 1;
    }
    auto started = Program::start({.args = {}, .env = {}, .home = home});
    if (!started) {
        std::cerr << "the program did not start: " << started.error() << "\n";
        return 1;
    }
    Program& p = **started;
    if (!p.wait_page("main", 60s) || !p.wait_for_out("[audio] device=", 30s) ||
        !p.wait_for_out("[hotkey] 監視開始", 30s)) {
        std::cerr << "the program did not become ready\n";
        return 1;
    }
    // A silent stream keeps the sink running, so the microphone delivers while the key is down.
    auto keep_alive = Process::spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                      "--channels=2", "--latency-msec=20", "/dev/zero"},
                                     p.env());
    PasteTarget target("zirv-memory-target");
    XTestKeys keys;
    if (!keep_alive || !target.wait_for("ready") || !xclip_put("the user's clipboard") || !keys.ok()) {
        std::cerr << "the desktop is not ready (pacat, paste target, xclip or XTest)\n";
        return 1;
    }

    const pid_t pid = p.process().pid();
    std::cout << "program pid " << pid << "; " << o.dictations << (o.dictate ? " dictations" : " rounds without dictation");
    if (o.page_actions)
        std::cout << " with " << o.actions << " page action(s) " << (o.dictate ? "after each" : "each")
                  << (o.only >= 0 ? std::string(", all ") + kActionNames[o.only] : std::string());
    else
        std::cout << ", no page actions";
    std::cout << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(o.settle));
    std::vector<Reading> readings;
    Soak soak(p, target, keys);
    readings.push_back(read_memory(pid, 0));
    print(readings.back());
    if (!o.keep.empty()) keep_details(o.keep, pid, 0, p.process().err().lines());

    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 1, action = 1; n <= o.dictations; ++n) {
        bool ok = !o.dictate || soak.dictate(n);
        // Five kinds in turn, so that readings every 50 or 100 rounds find the window shown on
        // the history tab (with one action a round).
        for (int k = 0; ok && k < o.actions; ++k, ++action) ok = soak.page_action(action_case(o.only, action));
        if (!ok || !p.process().running()) {
            std::cerr << "stopped at dictation " << n << ": " << (ok ? "the program ended" : soak.why()) << "\n";
            for (const auto& line : p.process().err().lines()) std::cerr << "  " << line << "\n";
            return 1;
        }
        if (n % o.every == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(o.settle));
            readings.push_back(read_memory(pid, n));
            print(readings.back());
            if (!o.keep.empty()) keep_details(o.keep, pid, n, p.process().err().lines());
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t right = target.with_prefix(std::string("paste ") + kEngineSays).size();
    std::printf("%d dictations in %.0f s; %zu pasted another text than the dictation\n", o.dictations, took,
                target.with_prefix("paste").size() - right);

    // The growth after the first 100: the start-up's caches fill during those.
    std::vector<Reading> later;
    for (const auto& r : readings)
        if (r.dictations >= std::min(100, o.dictations)) later.push_back(r);
    if (later.size() >= 2) {
        const Reading &a = later.front(), &b = later.back();
        const double span = double(b.dictations - a.dictations) / 100;
        const auto line = [&](const char* what, long Reading::*field) {
            std::printf("  %-20s %+6.2f MB per 100 (fitted line %+6.2f)\n", what,
                        double(b.*field - a.*field) / 1024 / span, slope_per_100(later, field));
        };
        std::printf("growth from %d to %d dictations:\n", a.dictations, b.dictations);
        line("program USS", &Reading::program_kb);
        line("program anonymous", &Reading::program_anon);
        line("program [heap]", &Reading::heap);
        line("whole USS", &Reading::whole_kb);
        line("whole anonymous", &Reading::whole_anon);
    }
    p.process().stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
