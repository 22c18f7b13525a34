// A framework stand-in for the application core's tests: windows that record what was asked of
// them, tasks queued until the test runs them, events into a RecordingSink, exit codes noted.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/framework.h"
#include "support/recording_sink.h"

namespace zirv::test {

// Each show, hide and focus request is written to `calls` before its outcome is decided, so a test
// sees the attempt even when `failing` turns it into an error.
class FakeWindow : public shell::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    Status show() override { calls.push_back("show"); return fail("show"); }
    Status hide() override { calls.push_back("hide"); return fail("hide"); }
    Status set_focus() override { calls.push_back("focus"); return fail("focus"); }
    // The id goes in brackets so that an empty one is still visible: "" is recorded as "focus for
    // launch []", distinct from the plain "focus" of set_focus(). The error text is the same for
    // both, "focus failed".
    Status set_focus_for_launch(std::string_view startup_id) override {
        calls.push_back("focus for launch [" + std::string(startup_id) + "]");
        return fail("focus");
    }
    // `failing` has no effect here. The new position is what outer_position() returns from then
    // on.
    Status set_position(shell::PhysicalPosition p) override {
        position = p;
        calls.push_back("position");
        return {};
    }
    Status set_ignore_cursor_events(bool) override { calls.push_back("ignore-cursor"); return {}; }
    // With no monitor set, this is a successful result holding an empty optional, not an error.
    Result<std::optional<shell::Monitor>> primary_monitor() override { return monitor; }
    Result<bool> is_visible() override { return true; }
    Result<shell::PhysicalSize> inner_size() override { return shell::PhysicalSize{}; }
    Result<shell::PhysicalPosition> outer_position() override { return position; }
    Result<double> scale_factor() override { return 1.0; }

    std::vector<std::string> calls;
    bool failing = false;  // every show/hide/focus request fails
    std::optional<shell::Monitor> monitor;
    shell::PhysicalPosition position{-1, -1};

private:
    Status fail(const char* what) { return failing ? Status(err(std::string(what) + " failed")) : Status(); }
    std::string label_;
};

// Code under test reaches this through the AppHandle interface, while the test sets the public
// fields beforehand and reads them afterwards. Main-thread work runs at once, but tasks wait in
// `tasks` until run_tasks(), so a test can look at the state between the two.
class FakeApp : public shell::AppHandle {
public:
    const shell::AppContext& context() const override { return context_; }
    const std::vector<std::string>& args() const override { return args_list; }
    // An unknown label gives a null pointer. The map is keyed by std::string, so the view is
    // copied into one for the lookup.
    std::shared_ptr<shell::Window> get_window(std::string_view label) override {
        auto it = windows.find(std::string(label));
        return it == windows.end() ? nullptr : it->second;
    }
    Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig& config) override {
        // Tested before anything is recorded, so a refused creation leaves both `created` and
        // `windows` as they were.
        if (window_error) return err(*window_error);
        created.push_back(config);
        auto w = std::make_shared<FakeWindow>(config.label);
        // The map and the caller share one object, so a test can read the `calls` of a window the
        // program created. A label already in the map has its window replaced.
        windows[config.label] = w;
        return std::shared_ptr<shell::Window>(w);
    }
    Status create_tray(shell::TrayOptions options) override {
        if (tray_error) return err(*tray_error);
        tray = std::move(options);
        return {};
    }
    std::optional<shell::Image> default_window_icon() const override { return icon; }
    bool tray_host_present() override { return tray_host; }
    EventSink& events() override { return sink; }
    void exit(int code) override { exit_codes.push_back(code); }
    bool run_on_main(std::function<void()> fn) override {
        fn();
        return true;
    }
    void spawn_task(std::function<void()> fn) override { tasks.push_back(std::move(fn)); }
    Status try_spawn_task(std::function<void()> fn) override {
        // A refused task is dropped without running and the queue stays unchanged; the caller has
        // to report the error itself.
        if (task_error) return err(*task_error);
        spawn_task(std::move(fn));
        return {};
    }

    // Runs the queued tasks in order; returns how many ran.
    size_t run_tasks() {
        size_t n = 0;
        while (!tasks.empty()) {
            // The task leaves the queue before it runs, so it may spawn others. Those go to the
            // back, run in this same call and are counted: one task that queues one more gives 2.
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
            ++n;
        }
        return n;
    }

    // Returns the concrete type so the test can set `failing` and read `calls`. Adding a label
    // again puts a fresh window in the map.
    std::shared_ptr<FakeWindow> add_window(const std::string& label) {
        auto w = std::make_shared<FakeWindow>(label);
        windows[label] = w;
        return w;
    }

    template <class T>
    void manage(std::shared_ptr<T> value) {
        // The key is the type T, but the std::any holds a shared_ptr<T>, so a reader has to cast
        // to exactly that pointer type. A second value of the same T replaces the first.
        managed_[std::type_index(typeid(T))] = std::move(value);
    }

    std::vector<std::string> args_list{"/usr/bin/zirv"};
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<shell::WindowConfig> created;
    std::optional<shell::TrayOptions> tray;
    std::optional<shell::Image> icon;
    bool tray_host = true;  // whether the desktop shows tray icons
    std::optional<std::string> tray_error, window_error;  // make these creations fail
    std::optional<std::string> task_error;  // refuse every task with this system error
    RecordingSink sink;
    std::vector<int> exit_codes;
    std::deque<std::function<void()>> tasks;

protected:
    const std::map<std::type_index, std::any>& managed() const override { return managed_; }

private:
    shell::AppContext context_;
    std::map<std::type_index, std::any> managed_;
};

// One call with its answer captured.
struct CapturedCall {
    shell::Invoke invoke;
    // Empty until the responder is called, then the success flag and the JSON text. Copies of a
    // CapturedCall share this slot.
    std::shared_ptr<std::optional<std::pair<bool, std::string>>> answer =
        std::make_shared<std::optional<std::pair<bool, std::string>>>();

    CapturedCall(std::string command, std::string args_json) {
        invoke.command = std::move(command);
        invoke.args_json = std::move(args_json);
        invoke.window_label = "main";
        // The responder holds the slot itself rather than `this`, so it can still be called after
        // the CapturedCall has been copied, moved or destroyed.
        auto slot = answer;
        invoke.responder = shell::Responder([slot](bool ok, std::string json) { *slot = {ok, std::move(json)}; });
    }
    bool answered() const { return answer->has_value(); }
    bool ok() const { return answered() && (*answer)->first; }
    // Call only once answered() is true; before that the optional is empty and must not be
    // dereferenced.
    const std::string& json() const { return (*answer)->second; }
};

}  // namespace zirv::test
