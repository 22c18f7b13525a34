// A session bus of the test's own with the real gnome-keyring on it, in the states a desktop's
// keyring is met in: unlocked, locked, not answering (the daemon stopped), not there at all,
// activated by the bus with no login keyring yet, or beside a second keyring that stays locked. The keyring's files live in a private folder.
//
//   auto bus = test::PrivateKeyringBus::start(test::PrivateKeyringBus::Activation::none);
//   bus->start_keyring();                 // unlocked with the test password
//   bus->use_in_this_process();           // DBUS_SESSION_BUS_ADDRESS of this process
//
// libsecret keeps its bus connection for the life of the process: use one bus per test process
// (CTest runs every case in a process of its own).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zirv::test {

class PrivateKeyringBus {
public:
    // standard: the bus starts gnome-keyring itself on first use (as every desktop bus does);
    // none: nothing provides the Secret Service unless start_keyring() does.
    enum class Activation { standard, none };

    static std::unique_ptr<PrivateKeyringBus> start(Activation activation) {
        std::unique_ptr<PrivateKeyringBus> bus(new PrivateKeyringBus());
        char tmpl[] = "/tmp/zirv-keyring.XXXXXX";
        if (!::mkdtemp(tmpl)) return nullptr;
        bus->root_ = tmpl;
        std::filesystem::create_directories(bus->root_ / "data");
        std::filesystem::create_directories(bus->root_ / "run");
        std::filesystem::permissions(bus->root_ / "run", std::filesystem::perms::owner_all);
        bus->env_ = current_env();
        bus->env_["XDG_DATA_HOME"] = (bus->root_ / "data").string();
        bus->env_["XDG_RUNTIME_DIR"] = (bus->root_ / "run").string();
        bus->env_["HOME"] = bus->root_.string();

        std::string config = "--session";
        if (activation == Activation::none) {
            const auto file = bus->root_ / "bus.conf";
            std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
            config = "--config-file=" + file.string();
        }
        // The address is the first line the daemon prints; it runs as our child until the end.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        bus->bus_pid_ = spawn({"dbus-daemon", config, "--nofork", "--print-address=1"}, bus->env_, -1, fds[1]);
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(fds[0]);
        if (bus->bus_pid_ <= 0 || line.empty()) return nullptr;
        bus->address_ = line;
        bus->env_["DBUS_SESSION_BUS_ADDRESS"] = line;
        return bus;
    }

    ~PrivateKeyringBus() {
        stop_keyring();
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
            ::waitpid(bus_pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::string& address() const { return address_; }
    // The environment for a program that should use this bus (and keyring folder).
    const std::map<std::string, std::string>& env() const { return env_; }
    void use_in_this_process() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

    // gnome-keyring-daemon on the bus, its login keyring unlocked with `password` (made on first
    // start). True once it owns the Secret Service's name.
    bool start_keyring(const std::string& password = "zirv-test") {
        stop_keyring();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env_,
                             fds[0], -1);
        ::close(fds[0]);
        (void)!::write(fds[1], password.data(), password.size());
        ::close(fds[1]);
        for (int i = 0; i < 100; ++i) {
            if (run({"sh", "-c",
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true"}) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop_keyring() {
        if (keyring_pid_ <= 0) return;
        ::kill(keyring_pid_, SIGCONT);
        ::kill(keyring_pid_, SIGTERM);
        ::waitpid(keyring_pid_, nullptr, 0);
        keyring_pid_ = -1;
    }

    // The daemon keeps its name on the bus but answers nothing any more.
    void pause_keyring() {
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGSTOP);
    }

    void resume_keyring() {
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGCONT);
    }

    // Locks the login keyring, as a screen lock or a timeout does.
    bool lock_login() {
        return run({"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"}) == 0;
    }

    // Turns the running login keyring into a second keyring labelled `label` that stays locked:
    // the daemon is stopped, and its next start makes a fresh login keyring (unlocked, the default)
    // while this one keeps the password it was started with. Start the keyring with another
    // password first; whatever was stored in it until now moves with it.
    bool put_login_aside(const std::string& label) {
        if (keyring_pid_ <= 0) return false;
        const bool labelled =
            run({"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                 "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Set",
                 "string:org.freedesktop.Secret.Collection", "string:Label", "variant:string:" + label}) == 0;
        stop_keyring();
        const auto folder = root_ / "data" / "keyrings";
        std::error_code ec;
        std::filesystem::rename(folder / "login.keyring", folder / ("aside" + std::to_string(++aside_) + ".keyring"),
                                ec);
        std::filesystem::remove(folder / "default", ec);
        return labelled && std::filesystem::exists(folder / ("aside" + std::to_string(aside_) + ".keyring"));
    }

    // A command's exit code, run with this bus's environment (output discarded).
    int run(const std::vector<std::string>& argv, const std::string& input = {}) const {
        int fds[2] = {-1, -1};
        if (!input.empty() && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
        pid_t pid = spawn(argv, env_, input.empty() ? -1 : fds[0], -1);
        if (!input.empty()) {
            ::close(fds[0]);
            (void)!::write(fds[1], input.data(), input.size());
            ::close(fds[1]);
        }
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The items the keyring holds for our key, locked or not ("secret-tool search --all").
    int key_items() const {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        pid_t pid = spawn({"secret-tool", "search", "--all", "purpose", "enc-v1"}, env_, -1, fds[1], true);
        ::close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        int items = 0;
        for (size_t at = out.find("label = "); at != std::string::npos; at = out.find("label = ", at + 1)) ++items;
        return items;
    }

private:
    PrivateKeyringBus() = default;

    static std::map<std::string, std::string> current_env() {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        return env;
    }

    // Starts argv[0] from PATH with `env`; `in`/`out` become its standard input/output when >= 0
    // (otherwise /dev/null); `out` also serves as standard error when `merge_err`.
    static pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in,
                       int out, bool merge_err = false) {
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> av, ev;
        for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : env_strings) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
        else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (out >= 0 && merge_err) posix_spawn_file_actions_adddup2(&actions, out, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    int aside_ = 0;
};

}  // namespace zirv::test
