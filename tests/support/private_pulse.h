// A PulseAudio daemon of a test's own, on a socket in a folder the test gives, so that stopping it
// (or starting it late) leaves the test desktop's sound alone. Its null sinks are given as
// "name description" (rate 48000, the sink's default 16-bit format); the first one's monitor is
// the default source. Without sinks the server has no source at all.
//
// The sinks never rewind, so that their monitors behave as microphones do: what was played is
// captured once, in order. A null sink that just started has rendered about 2 s ahead of the
// clock; every rewind of that stretch (a stream's underrun ending, a volume change, the program's
// own sound cues connecting) makes its monitor skip as much of what is played later, without a
// gap or an error on the recording stream: a recording that starts then loses the onset of the
// speech.
//
//   test::PrivatePulse pulse(dir, {"mic Restart_Mic"});           // running
//   test::PrivatePulse later(dir, {"vsink Late_Mic"}, test::PrivatePulse::State::stopped);
//   program_env["PULSE_SERVER"] = later.server();                   // nothing answers there yet
//   later.start();                                                  // the same server, now up
//
// stop() ends the daemon at once, as a crash would; start() after stop() runs the same command
// line on the same socket again: a restarted server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zirv::test {

class PrivatePulse {
public:
    enum class State { running, stopped };

    PrivatePulse(const std::filesystem::path& dir, const std::vector<std::string>& sinks, State state = State::running)
        : runtime_(dir / "run") {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        socket_ = (runtime_ / "native").string();
        args_ = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                 "--load=module-native-protocol-unix socket=" + socket_};
        for (const std::string& s : sinks) {
            const size_t space = s.find(' ');
            const std::string name = s.substr(0, space);
            if (default_source_.empty()) default_source_ = name + ".monitor";
            args_.push_back("--load=module-null-sink sink_name=" + name +
                            " rate=48000 norewinds=1 sink_properties=device.description=" + s.substr(space + 1));
        }
        if (state == State::running) start();
    }
    ~PrivatePulse() { stop(); }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // The server answers and its default source is set.
    bool ready() const { return ready_; }
    // The server's address for PULSE_SERVER or `pactl -s`.
    std::string server() const { return "unix:" + socket_; }
    // `pactl -s SERVER ARGS` as a shell command.
    std::string pactl(const std::string& args) const { return "pactl -s " + server() + " " + args; }

    void start() {
        ready_ = false;
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            // Off the session bus, where the desktop's own daemon holds the PulseAudio name.
            if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                std::string_view(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0)
                env_strings.emplace_back(*e);
        env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ <= 0) return;
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + 10s;
        bool answers = false;
        while (!(answers = run(pactl("info >/dev/null 2>&1"))) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ready_ = answers && (default_source_.empty() || run(pactl("set-default-source " + default_source_)));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ready_ = false;
    }

private:
    static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

    std::filesystem::path runtime_;
    std::string socket_;
    std::string default_source_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace zirv::test
