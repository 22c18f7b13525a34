/*
 * Starts the real program as a child process in a home folder of its own and lets a test watch and
 * steer it. The child's output and error streams each go to a reader thread that splits them into
 * lines, and tests wait on those lines under a mutex and a condition variable. Page scripts and
 * commands travel over a hook socket inside that home, which is connected on first use. Window
 * checks ask the X server directly, by title. Teardown has an order: the driver goes first, then
 * the child is stopped, and only then is a home made here deleted.
 */
#include "e2e/program.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;

namespace zirv::test {

fs::path program_path() { return ZIRV_PROGRAM_PATH; }

// ---- LineCollector -------------------------------------------------------------------------

LineCollector::LineCollector(int fd) : reader_([this, fd] { read_loop(fd); }) {}

// Joining blocks until the reader sees the end of the pipe, so destruction waits for as long as
// any process holds the write end open.
LineCollector::~LineCollector() {
    if (reader_.joinable()) reader_.join();
}

// Takes ownership of fd and closes it when reading ends. A chunk may stop in mid-line, so the rest
// waits in partial_: the chunks "ab\ncd" and "e\n" give the lines "ab" and "cde".
void LineCollector::read_loop(int fd) {
    char buf[4096];
    for (;;) {
        // The read happens without the lock, so a silent child does not block the methods that
        // look at the lines.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Output that ends without a newline still counts as a last line. It is stored under the same
    // lock that sets closed_, so whoever sees the stream closed also sees this line.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    closed_ = true;
    cv_.notify_all();
}

std::vector<std::string> LineCollector::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Counts lines holding the text, not occurrences: a line with the text twice adds one.
size_t LineCollector::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// Searches everything collected since the start, so text that arrived before the call matches at
// once.
bool LineCollector::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    auto found = [&] {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    // A closed stream gets no more lines: stop waiting then.
    cv_.wait_for(lock, limit, [&] { return found() || closed_; });
    // The wait also ends on a closed stream or at the limit, so the lines are asked once more for
    // the real answer.
    return found();
}

bool LineCollector::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
}

// ---- Process -------------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::spawn(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env) {
    // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes as
    // descriptors 1 and 2 lose that flag and are the ones the child writes to.
    int out[2], errp[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return zirv::err(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(errp, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return zirv::err(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errp[1], 2);

    // The child gets exactly the given variables and inherits none besides. The strings are all
    // stored before any pointer is taken, because a growing vector would move them and leave
    // earlier pointers dangling.
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    std::vector<char*> args;
    for (auto& s : argv_store) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    // There is no PATH search, so argv must be non-empty and its first entry a usable path. The
    // call returns its error number instead of setting errno, which is why rc goes to strerror
    // below.
    int rc = posix_spawn(&pid, argv_store[0].c_str(), &actions, nullptr, args.data(), envp.data());
    // The parent must drop its write ends after the spawn: while it held them, the readers would
    // never see the end of the stream, even with the child gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(errp[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(errp[0]);
        return zirv::err(std::string("cannot start ") + argv_store[0] + ": " + std::strerror(rc));
    }
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->out_ = std::make_unique<LineCollector>(out[0]);
    p->err_ = std::make_unique<LineCollector>(errp[0]);
    return p;
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    // The collectors end when every writer (the program and anything it started) is gone;
    // a stray child keeping a pipe open must not hang the test, so leave them to the process.
    if (out_) out_.release();  // NOLINT: reader threads may still run
    if (err_) err_.release();  // NOLINT
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the first result is kept and later calls return it
    // without asking the system again.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported the way shells do it: SIGKILL is 9, so a killed child
            // gives 137, while a normal exit gives its own code.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A limit of zero still polls once, so this call may itself reap the child and store its status.
bool Process::running() { return !status_ && !wait_exit(0ms); }

// Asks with SIGTERM first and uses SIGKILL only when the grace time runs out. A child that had
// already ended just yields its stored status; -1 means none was obtained.
int Process::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
    }
    return status_.value_or(-1);
}

// ---- Program -------------------------------------------------------------------------------

namespace {

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        // Splits at the first '=' only, so "A=b=c" becomes the name A with the value "b=c".
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

}  // namespace

Result<std::unique_ptr<Program>> Program::start(ProgramOptions options) {
    std::unique_ptr<Program> p(new Program());
    // Only a home made here is marked as owned and removed by the destructor. A home passed in
    // stays, so a test can start the program in it several times.
    if (options.home.empty()) {
        char tmpl[] = "/tmp/zirv-e2e-XXXXXX";
        if (!::mkdtemp(tmpl)) return err(std::string("mkdtemp: ") + std::strerror(errno));
        p->home_ = tmpl;
        p->own_home_ = true;
    } else {
        p->home_ = options.home;
    }
    fs::path run = p->home_ / "run";
    std::error_code ec;
    fs::create_directories(run, ec);
    ::chmod(run.c_str(), 0700);

    auto env = current_environment();
    // The sound server of the test desktop stays reachable from the private runtime folder.
    if (!env.count("PULSE_SERVER") && env.count("XDG_RUNTIME_DIR")) {
        // This needs the desktop's XDG_RUNTIME_DIR, so it must come before that variable is
        // pointed at the private folder below.
        fs::path native = fs::path(env["XDG_RUNTIME_DIR"]) / "pulse" / "native";
        if (fs::exists(native, ec)) env["PULSE_SERVER"] = "unix:" + native.string();
    }
    for (const char* drop : {"USERPROFILE", "ZIRV_REPLACES_PID", "ZIRV_API_BASE"}) env.erase(drop);
    env["HOME"] = p->home_.string();
    env["XDG_RUNTIME_DIR"] = run.string();
    env["XDG_CONFIG_HOME"] = (p->home_ / ".config").string();
    env["XDG_DATA_HOME"] = (p->home_ / ".local" / "share").string();
    env["XDG_CACHE_HOME"] = (p->home_ / ".cache").string();
    env["TMPDIR"] = run.string();
    p->hook_socket_ = (p->home_ / "hook.sock").string();
    env["ZIRV_TEST_HOOK_SOCKET"] = p->hook_socket_;
    // The caller's variables come last and win over the defaults above, as when a test sets its
    // own TMPDIR.
    for (const auto& [k, v] : options.env) env[k] = v;
    p->env_ = env;

    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    auto proc = Process::spawn(argv, env);
    if (!proc) return err(proc.error());
    p->process_ = std::move(*proc);
    return p;
}

Program::~Program() {
    // The child must have ended before its home is removed, or it could still write there during
    // the deletion. process_ is null when the start failed early.
    driver_.reset();
    if (process_) process_->stop();
    process_.reset();
    std::error_code ec;
    if (own_home_) fs::remove_all(home_, ec);
}

// Connects on the first call and reuses the connection afterwards; a failed attempt stores
// nothing, so the next call tries again. The pointer refers into this object and must not outlive
// it.
Result<shell::TestHookClient*> Program::driver() {
    if (!driver_) {
        auto c = shell::TestHookClient::connect(hook_socket_, 20s);
        if (!c) return err("no test-driver socket: " + c.error());
        driver_.emplace(std::move(*c));
    }
    return &*driver_;
}

// A failed eval counts as "not ready yet" and is retried. The limit is checked only between
// attempts, so a slow connection can stretch the wait beyond it.
bool Program::wait_page(std::string_view window, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = eval("return document.readyState === 'complete' && typeof window.__ZIRV__ === 'object';", window);
        if (r && *r == "true") return true;
        if (std::chrono::steady_clock::now() >= until || !process_->running()) return false;
        std::this_thread::sleep_for(100ms);
    }
}

Result<std::string> Program::eval(std::string_view script, std::string_view window) {
    auto d = driver();
    if (!d) return err(d.error());
    return (*d)->eval(window, script);
}

Result<std::string> Program::invoke(std::string_view command, std::string_view args_json, std::string_view window) {
    auto d = driver();
    if (!d) return err(d.error());
    return (*d)->invoke(window, command, args_json);
}

Result<std::string> Program::invoke_in_page_order(std::string_view command, std::string_view args_json,
                                                  std::string_view window) {
    // Calls the command through the page's own invoke and packs success and failure alike into one
    // object with ok and text. The command name is quoted and escaped as JSON, but args_json is
    // pasted in as it is and must be a valid expression.
    std::string script = "try { return { ok: true, text: JSON.stringify(await window.__ZIRV__.invoke(" +
                         nlohmann::json(std::string(command)).dump() + ", " + std::string(args_json) +
                         ")) }; } catch (e) { return { ok: false, text: JSON.stringify(e) }; }";
    auto r = eval(script, window);
    if (!r) return r;
    // With exceptions switched off, unreadable text parses to a discarded value, which fails the
    // object test and ends as an error.
    auto v = nlohmann::json::parse(*r, nullptr, false);
    if (!v.is_object() || !v.contains("text") || !v["text"].is_string()) return zirv::err("malformed answer: " + *r);
    if (v.value("ok", false)) return v["text"].get<std::string>();
    return zirv::err(v["text"].get<std::string>());
}

Result<std::unique_ptr<Process>> Program::launch_again(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit) {
    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = env_;
    // The second launch shares the first one's home and environment but gets its own socket path,
    // so the two do not compete for one socket.
    env["ZIRV_TEST_HOOK_SOCKET"] = (home_ / "hook-again.sock").string();
    auto proc = Process::spawn(argv, env);
    if (!proc) return err(proc.error());
    // Success means the process has already ended, though its last lines may still be on their
    // way: call wait_closed before comparing output. On a time-out the process is killed as proc
    // goes out of scope.
    if (!(*proc)->wait_exit(limit)) return err("the second launch did not end");
    return std::move(*proc);
}

// ---- X11 -----------------------------------------------------------------------------------

namespace {

// Windows come and go while the tree is walked (dialogs, the program's own windows): a window gone
// between the listing and the question is an error that Xlib's default handler answers by ending
// the test process, leaving its program running with windows of the same titles as the next test's.
struct Display_ {
    Display* d = [] {
        // The handler applies to the whole test process and stays set after the display is closed.
        // Requests on a vanished window then simply report failure to their caller.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return XOpenDisplay(nullptr);
    }();
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

// Searches depth first for an exact title and returns the first match. The name is checked before
// the depth, so with the root at 0, windows down to level 4 are compared but those at level 4 are
// not opened further.
std::optional<Window> find_titled(Display* d, Window w, const std::string& title, int depth) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = title == name;
        XFree(name);
        if (same) return w;
    }
    if (depth > 3) return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<XWindowState> x_window_state(const std::string& title) {
    Display_ display;
    if (!display.d) return std::nullopt;
    Display* d = display.d;
    auto w = find_titled(d, DefaultRootWindow(d), title, 0);
    if (!w) return std::nullopt;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, *w, &attrs)) return std::nullopt;
    XWindowState s;
    // IsViewable requires every ancestor to be mapped too; a mapped window inside an unmapped
    // parent does not count.
    s.viewable = attrs.map_state == IsViewable;
    Window child;
    // Turns the window's own corner into root coordinates, since the position in attrs is relative
    // to its parent.
    XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &s.x, &s.y, &child);
    return s;
}

bool wait_window_viewable(const std::string& title, bool viewable, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto s = x_window_state(title);
        // A window that does not exist never satisfies the wait, not even when viewable is false.
        if (s && s->viewable == viewable) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool Program::show_hud(const std::string& hud_title, std::chrono::milliseconds limit) {
    if (!wait_page("hud", limit)) return false;
    // The page wait above has its own allowance of limit, so the whole call can take about twice
    // that.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The event is sent again on each round, so one that shows no window within 500 ms is
        // followed by another until the limit.
        if (!invoke("plugin:event|emit", R"({"event":"recording-changed","payload":true})", "hud").ok()) return false;
        if (wait_window_viewable(hud_title, true, 500ms)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace zirv::test
