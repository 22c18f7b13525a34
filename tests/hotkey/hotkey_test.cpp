// The hotkey state machine driven with synthetic key events: the key table, both modes, Esc, the
// events and console lines of each action, the hand-over to the worker and the cue switch.
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/recent_events.h"
#include "support/console_capture.h"
#include "support/recording_sink.h"

namespace zirv {
namespace {

using test::RecordedEvent;
using namespace std::chrono_literals;

constexpr uint32_t kA = 0xA5;  // right Alt, the default target
KeyEvent press(uint32_t vk) { return {KeyEventKind::press, vk}; }
KeyEvent release(uint32_t vk) { return {KeyEventKind::release, vk}; }

// Workers started by stops, collected in order. The log outlives the test when a worker thread
// runs late: the hooks share it.
class WorkerLog {
public:
    HotkeyHooks hooks(std::string app = "editor") {
        return {[app] { return app; },
                [inner = inner_](StoppedRecording r) {
                    // Notified under the lock: the test may end as soon as it sees the job.
                    std::lock_guard lock(inner->mutex);
                    inner->jobs.push_back(std::move(r));
                    inner->cv.notify_all();
                }};
    }
    // True once at least n jobs have arrived, false after ten seconds without them. Extra jobs
    // don't make it fail, so a test that wants an exact number has to compare jobs().size() as
    // well.
    bool wait_for(size_t n) {
        std::unique_lock lock(inner_->mutex);
        return inner_->cv.wait_for(lock, 10s, [&] { return inner_->jobs.size() >= n; });
    }
    // Returns a copy made under the lock, so a test can reorder and read the jobs while late
    // workers still add to the log.
    std::vector<StoppedRecording> jobs() {
        std::lock_guard lock(inner_->mutex);
        return inner_->jobs;
    }

private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<StoppedRecording> jobs;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

// Leaves the mutex poisoned: the guard is destroyed while the exception unwinds, and PoisonMutex
// takes that as a holder that failed halfway. The exception itself ends here, so the test goes on
// with the poisoned lock.
void poison(PoisonMutex& m) {
    try {
        auto guard = m.lock_or_die();
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(m.poisoned());
}

class HotkeyTest : public ::testing::Test {
protected:
    // Writes the settings without their lock, so call it before another thread can read them. The
    // sink, settings, recorder and worker log belong to the fixture and are shared by each state
    // made in one test; a test that makes several has to leave the recorder idle before the next
    // one.
    HotkeyState make(std::string hotkey = "AltRight", std::string mode = "hold") {
        settings->value.hotkey = std::move(hotkey);
        settings->value.mode = std::move(mode);
        return make_hotkey_state(sink, settings, recorder, workers.hooks());
    }
    // The events one key event caused.
    std::vector<RecordedEvent> step(HotkeyState& state, const KeyEvent& e) {
        // Cleared first, so the returned list holds this event's effects alone and can be compared
        // exactly, order included.
        sink.clear();
        on_key_event(state, e);
        return sink.events();
    }

    test::RecordingSink sink;
    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>();
    std::shared_ptr<RecorderState> recorder = std::make_shared<RecorderState>();
    WorkerLog workers;
};

// Payloads are JSON text: a flag is bare, a string carries its own quotes. The lists are compared
// in order, so the change of recording state has to come before the cue.
const std::vector<RecordedEvent> kStart = {{"recording-changed", "true"}, {"cue", "\"start\""}};
const std::vector<RecordedEvent> kStop = {{"recording-changed", "false"}, {"cue", "\"stop\""}};
const std::vector<RecordedEvent> kDiscard = {
    {"recording-changed", "false"}, {"status", "\"\""}, {"cue", "\"cancel\""}};
const std::vector<RecordedEvent> kNone = {};

TEST(HotkeyKeyTable, NamesResolveExactlyAndEverythingElseIsRightAlt) {
    // Function keys count up from F1 = 0x70: F9 is 0x70 + 8 = 0x78 and F12 is 0x70 + 11 = 0x7B. A
    // fallback gives the same code as a real right Alt name, so the result doesn't tell whether a
    // name was known.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"AltRight", 0xA5},     {"RightAlt", 0xA5},    {"AltGr", 0xA5},       {"AltLeft", 0xA4},
        {"LeftAlt", 0xA4},      {"ControlRight", 0xA3}, {"RightControl", 0xA3}, {"ControlLeft", 0xA2},
        {"LeftControl", 0xA2},  {"ShiftRight", 0xA1},  {"RightShift", 0xA1},  {"ShiftLeft", 0xA0},
        {"LeftShift", 0xA0},    {"MetaLeft", 0x5B},    {"LeftMeta", 0x5B},    {"MetaRight", 0x5C},
        {"RightMeta", 0x5C},    {"CapsLock", 0x14},    {"F1", 0x70},          {"F9", 0x78},
        {"F12", 0x7B},
        // Unknown: other letter case, shortened, blanks, out of range, empty.
        {"altright", 0xA5},     {"ALTLEFT", 0xA5},     {"Alt", 0xA5},         {" AltLeft", 0xA5},
        {"AltLeft ", 0xA5},     {"F13", 0xA5},         {"F0", 0xA5},          {"f1", 0xA5},
        {"", 0xA5},             {"Escape", 0xA5},
    };
    for (const auto& [name, vk] : cases) EXPECT_EQ(resolve_hotkey(name).vk, vk) << '"' << name << '"';
}

TEST(HotkeyKeyTable, OnlyExactToggleIsToggleMode) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"hold", true}, {"toggle", false}, {"Toggle", true}, {"TOGGLE", true},
        {"toggle ", true}, {"", true}, {"press", true},
    };
    // Hold is the fallback, so a misspelt mode still gives a working hotkey. The mode text is
    // added to the message because the loop would otherwise not show which row failed.
    for (const auto& [mode, hold] : cases) EXPECT_EQ(hold_mode(mode), hold) << '"' << mode << '"';
    EXPECT_EQ(mode_label(true), "hold(長押し)");
    EXPECT_EQ(mode_label(false), "toggle");
}

// One key event with the exact events it must cause, and whether a recording runs once it has been
// handled.
struct Step {
    KeyEvent event;
    std::vector<RecordedEvent> events;
    bool active_after;
};
struct MachineCase {
    std::string name;
    std::string hotkey;
    std::string mode;
    std::vector<Step> steps;
};

// Each case replays its steps on one state, so a step's result depends on the ones before it. In
// toggle mode a release acts only if a press came since the last release: press, release starts; a
// second release does nothing; press, release stops. In hold mode Esc ends the recording while the
// key is still down, so the next auto-repeat counts as a new press and starts another.
TEST_F(HotkeyTest, StateMachineTable) {
    const KeyEvent esc = press(kVkEscape);
    // A kind that is neither press nor release, with key code 0: it must leave a running recording
    // alone as well as an idle machine.
    const KeyEvent mouse = {KeyEventKind::other, 0};
    const std::vector<MachineCase> cases = {
        {"hold: press starts, repeats do nothing, release stops", "AltRight", "hold",
         {{press(kA), kStart, true}, {press(kA), kNone, true}, {press(kA), kNone, true},
          {release(kA), kStop, false}, {release(kA), kNone, false}}},
        {"hold: Esc while held discards, the next repeat starts again", "AltRight", "hold",
         {{press(kA), kStart, true}, {esc, kDiscard, false}, {release(kVkEscape), kNone, false},
          {press(kA), kStart, true}, {release(kA), kStop, false}}},
        {"toggle: presses do nothing, releases start and stop", "AltRight", "toggle",
         {{press(kA), kNone, false}, {release(kA), kStart, true}, {press(kA), kNone, true},
          {release(kA), kStop, false}, {press(kA), kNone, false}}},
        {"toggle: Esc discards, the next release starts again", "AltRight", "toggle",
         {{press(kA), kNone, false}, {release(kA), kStart, true}, {esc, kDiscard, false}, {esc, kNone, false},
          {press(kA), kNone, false}, {release(kA), kStart, true}, {press(kA), kNone, true},
          {release(kA), kStop, false}}},
        {"toggle: a release without a press (the paste letting go of Alt) does nothing", "AltRight", "toggle",
         {{release(kA), kNone, false}, {press(kA), kNone, false}, {release(kA), kStart, true},
          {release(kA), kNone, true}, {press(kA), kNone, true}, {press(kA), kNone, true},
          {release(kA), kStop, false}, {release(kA), kNone, false}}},
        {"capital T is hold mode", "AltRight", "Toggle",
         {{press(kA), kStart, true}, {release(kA), kStop, false}}},
        {"Esc while idle, other keys and mouse events do nothing", "AltRight", "hold",
         {{esc, kNone, false}, {press(0xA4), kNone, false}, {release(0xA4), kNone, false}, {mouse, kNone, false},
          {press(kA), kStart, true}, {mouse, kNone, true}, {press(0x41), kNone, true},
          {release(0x41), kNone, true}, {release(kVkEscape), kNone, true}, {release(kA), kStop, false}}},
        {"unknown name listens on right Alt", "alt", "hold",
         {{press(0xA4), kNone, false}, {press(kA), kStart, true}, {release(kA), kStop, false}}},
        {"MetaLeft: a synthetic left Meta release stops", "MetaLeft", "hold",
         {{press(kA), kNone, false}, {press(0x5B), kStart, true}, {release(0x5B), kStop, false}}},
        {"F5 in toggle mode", "F5", "toggle",
         {{press(0x74), kNone, false}, {release(0x74), kStart, true}, {press(0x75), kNone, true},
          {release(0x75), kNone, true}, {press(0x74), kNone, true}, {release(0x74), kStop, false}}},
    };
    // Added up over all cases, because they share one worker log. In this table each case has
    // exactly one stop, so it ends at 10.
    size_t stops = 0;
    for (const MachineCase& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyState state = make(c.hotkey, c.mode);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(step(state, s.event), s.events) << "step " << i;
            // The machine's own flag and the recorder's flag are separate; they have to agree
            // after each event, ignored ones included.
            EXPECT_EQ(state.active->load(), s.active_after) << "step " << i;
            EXPECT_EQ(recorder->recording.load(), s.active_after) << "step " << i;
            if (s.events == kStop) ++stops;
        }
    }
    // Every stop, and nothing else, started one worker.
    ASSERT_TRUE(workers.wait_for(stops));
    // The wait above only proves that enough jobs came; this comparison catches a discard or an
    // ignored key that started one too.
    EXPECT_EQ(workers.jobs().size(), stops);
}

// A modifier hotkey is masked once per press, in both modes, before the press's own work; other
// hotkeys never are, and neither are other keys nor auto-repeats.
TEST_F(HotkeyTest, EachPressOfAModifierHotkeyIsMaskedFirst) {
    struct MaskCase {
        std::string hotkey;
        uint32_t vk;
        bool masked;
    };
    const std::vector<MaskCase> cases = {
        {"AltRight", 0xA5, true},     {"AltLeft", 0xA4, true},    {"ControlRight", 0xA3, true},
        {"ControlLeft", 0xA2, true},  {"ShiftRight", 0xA1, true}, {"ShiftLeft", 0xA0, true},
        {"MetaLeft", 0x5B, true},     {"MetaRight", 0x5C, true},  {"CapsLock", 0x14, false},
        {"F5", 0x74, false},
    };
    for (const MaskCase& c : cases) {
        for (const char* mode : {"hold", "toggle"}) {
            SCOPED_TRACE(c.hotkey + "/" + mode);
            HotkeyState state = make(c.hotkey, mode);
            std::vector<size_t> events_before_mask;
            // Stores how many events the sink held each time the mask was asked for. The length of
            // the list gives the number of masks, and each value shows where the mask fell among
            // the events.
            state.mask_modifier = [&] { events_before_mask.push_back(sink.events().size()); };
            // The sink still holds the events of the previous hotkey or mode, which would shift
            // the counts.
            sink.clear();
            // Two presses with auto-repeats, a release without a press, other keys held and let go.
            for (const KeyEvent& e : {press(c.vk), press(c.vk), press(c.vk), release(c.vk), release(c.vk),
                                      press(0x41), release(0x41), press(c.vk), release(c.vk)})
                on_key_event(state, e);
            // In hold mode the start's events came after the mask: none were there when it ran.
            const std::vector<size_t> expected =
                !c.masked ? std::vector<size_t>{}
                          : std::string_view(mode) == "hold" ? std::vector<size_t>{0, 4} : std::vector<size_t>{0, 2};
            // Hold: the first press masks at 0 events, its start adds 2 and the release's stop 2
            // more, so the second press masks at 4. Toggle: the first press masks at 0 and causes
            // no events, the release starts and adds 2, so the second press masks at 2. Repeats,
            // the spare release and key 0x41 add neither masks nor events.
            EXPECT_EQ(events_before_mask, expected);
        }
    }
}

TEST_F(HotkeyTest, StartClearsTheListAndStopHandsItsOwnSamplesToTheWorker) {
    HotkeyState state = make();
    // Set after the state was made, yet expected in the first job: the worker's settings are those
    // in force at the stop, not at make().
    settings->value.language = "en";
    recorder->samples = {9.0f, 9.0f};  // left over from before: must not reach the worker
    recorder->sample_rate.store(48000);
    recorder->stream_open = true;

    on_key_event(state, press(kA));
    EXPECT_TRUE(recorder->samples.empty());
    // The test plays the capture's part by writing the samples itself. It has to come after the
    // press, since the start empties the list.
    recorder->samples = {0.1f, 0.2f, 0.3f};  // what the capture appended
    on_key_event(state, release(kA));
    settings->value.language = "ja";  // after the stop: not in this job
    // The job must carry the stream state as it was at the stop, so this change shows up in the
    // second job and not in the first.
    recorder->stream_open = false;    // the microphone went away after the stop
    // The stop takes the samples out before on_key_event returns; otherwise the next start could
    // clear them before the worker had read them.
    EXPECT_TRUE(recorder->samples.empty());

    // A second recording right after the first: its samples stay its own.
    on_key_event(state, press(kA));
    recorder->samples = {0.7f};
    on_key_event(state, release(kA));

    // Both jobs must be in before the copy is taken, or indexing jobs[1] would run past the end.
    ASSERT_TRUE(workers.wait_for(2));
    auto jobs = workers.jobs();
    // The two workers run on their own threads; tell them apart by their samples.
    if (jobs[0].samples.size() == 1) std::swap(jobs[0], jobs[1]);
    EXPECT_EQ(jobs[0].samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(jobs[0].settings.language, "en");
    EXPECT_EQ(jobs[0].sample_rate, 48000u);
    EXPECT_TRUE(jobs[0].stream_open);
    EXPECT_EQ(jobs[0].app, "editor");
    // Compares pointers: the job refers to the same recorder, not to a copy of it.
    EXPECT_EQ(jobs[0].recorder, recorder);
    EXPECT_EQ(jobs[1].samples, (std::vector<float>{0.7f}));
    EXPECT_EQ(jobs[1].settings.language, "ja");
    EXPECT_FALSE(jobs[1].stream_open);
}

TEST_F(HotkeyTest, EscTakesTheSamplesAtOnceAndLogsIt) {
    HotkeyState state = make();
    // Captures standard output (descriptor 1); the text is compared whole, so a further line from
    // either action would fail the test.
    test::ConsoleCapture out(1);
    on_key_event(state, press(kA));
    recorder->samples = {0.5f, 0.5f};
    on_key_event(state, press(kVkEscape));
    const auto recent = recent_events_snapshot();
    ASSERT_FALSE(recent.empty());
    // Only the newest entry is compared, as the list may already hold entries from before this key
    // press.
    EXPECT_EQ(recent.back(), "hotkey: Escで録音を破棄");
    EXPECT_EQ(out.text(), "[hotkey] ▶ 録音開始\n[hotkey] ✕ 録音を破棄（Esc）\n");
    EXPECT_TRUE(recorder->samples.empty());
    EXPECT_FALSE(recorder->recording.load());

    // A recording started right after the discard is not touched by it, however late the
    // discard thread runs.
    on_key_event(state, press(kA));
    recorder->samples = {0.25f};
    // Gives the discard thread a chance to run between the new start and its stop. It may still
    // run later; the checks have to hold either way.
    std::this_thread::yield();
    EXPECT_TRUE(recorder->recording.load());
    on_key_event(state, release(kA));
    ASSERT_TRUE(workers.wait_for(1));
    // The discard starts no worker, so the first job is the second recording, and it has none of
    // the discarded 0.5 samples.
    EXPECT_EQ(workers.jobs()[0].samples, std::vector<float>{0.25f});
}

TEST_F(HotkeyTest, StopLinesAndSendFailuresDoNotStopTheActions) {
    HotkeyState state = make();
    // The sink now refuses what it is sent but still records it, so the test can see the attempts.
    sink.set_accept(false);
    test::ConsoleCapture out(1);
    on_key_event(state, press(kA));
    on_key_event(state, release(kA));
    EXPECT_EQ(out.text(), "[hotkey] ▶ 録音開始\n[hotkey] ⏹ 録音停止 → 認識へ\n");
    // All four events were tried in order: a refused one doesn't keep the next from being sent,
    // nor the worker from being started.
    EXPECT_EQ(sink.events(), (std::vector<RecordedEvent>{kStart[0], kStart[1], kStop[0], kStop[1]}));
    EXPECT_TRUE(workers.wait_for(1));
}

TEST_F(HotkeyTest, SoundFeedbackIsReadLiveAtEachCue) {
    HotkeyState state = make();
    EXPECT_EQ(step(state, press(kA)), kStart);
    // Changed behind the running machine: the stop has to lose its cue although the start of the
    // same recording had one. Only the cue goes; the discard below still clears the status.
    settings->value.sound_feedback = false;  // switched off while recording
    EXPECT_EQ(step(state, release(kA)), (std::vector<RecordedEvent>{{"recording-changed", "false"}}));
    EXPECT_EQ(step(state, press(kA)), (std::vector<RecordedEvent>{{"recording-changed", "true"}}));
    EXPECT_EQ(step(state, press(kVkEscape)),
              (std::vector<RecordedEvent>{{"recording-changed", "false"}, {"status", "\"\""}}));
    settings->value.sound_feedback = true;
    EXPECT_EQ(step(state, press(kA)), kStart);
}

TEST_F(HotkeyTest, PoisonedSettingsLockSilencesTheCueOnly) {
    HotkeyState state = make();
    // Poisoned only after make(), so building the state isn't what is tested. The cue reads its
    // switch under this lock, and when it can't, it is left out while the recording goes on.
    poison(settings->mutex);
    EXPECT_EQ(step(state, press(kA)), (std::vector<RecordedEvent>{{"recording-changed", "true"}}));
    EXPECT_TRUE(recorder->recording.load());
    // A discard gets through with the settings lock poisoned because it hands no settings to a
    // worker; a stop does, and the next test shows it ending the process.
    EXPECT_EQ(step(state, press(kVkEscape)),
              (std::vector<RecordedEvent>{{"recording-changed", "false"}, {"status", "\"\""}}));
}

TEST_F(HotkeyTest, PoisonedLocksAtAStopOrAStartEndTheProcess) {
    // The threadsafe style runs the test binary afresh for each death check, instead of only
    // forking a process that may have worker threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The start goes through and the poisoning follows it, so it is the stop, which needs the
    // settings for its job, that dies.
    EXPECT_DEATH(
        {
            HotkeyState state = make();
            on_key_event(state, press(kA));
            poison(settings->mutex);
            on_key_event(state, release(kA));
        },
        "");
    // Here the start dies, since it empties the samples under their lock. The settings lock is
    // intact again: the first block poisoned it in a child process, not in this one.
    EXPECT_DEATH(
        {
            HotkeyState state = make();
            poison(recorder->samples_mutex);
            on_key_event(state, press(kA));
        },
        "");
}

// A key source that replays a fixed list of events and then ends, counting the masks asked of it.
class ReplaySource : public KeySource {
public:
    // The counter belongs to the test because the listener takes over the source; the test reads
    // the count after run_hotkey_listener has returned.
    ReplaySource(std::vector<KeyEvent> events, int* masks) : events_(std::move(events)), masks_(masks) {}
    // Calls back on the caller's thread and returns success after the last event, so
    // run_hotkey_listener comes back by itself and the test needs no second thread.
    Status run(const KeyCallback& callback) override {
        for (const KeyEvent& e : events_) callback(e);
        return {};
    }
    void stop() override {}
    void mask_modifier() override { ++*masks_; }

private:
    std::vector<KeyEvent> events_;
    int* masks_;
};

TEST_F(HotkeyTest, ListenerReadsTheSettingsOnceAndFeedsTheSourceToTheMachine) {
    // Not an exact key name, so the target falls back to right Alt while the start line still
    // shows the name as it was set.
    settings->value.hotkey = "leftalt";
    settings->value.mode = "toggle";
    test::ConsoleCapture out(1);
    int masks = 0;
    run_hotkey_listener(
        sink, settings, recorder,
        [&masks] {
            std::unique_ptr<KeySource> source = std::make_unique<ReplaySource>(
                std::vector<KeyEvent>{press(kA), release(kA), press(0xA4), press(kA), release(kA)}, &masks);
            return Result<std::unique_ptr<KeySource>>(std::move(source));
        },
        workers.hooks());
    // Of the three presses, two are the target's. The left Alt press is a modifier too but not the
    // hotkey, so it brings no mask.
    EXPECT_EQ(masks, 2) << "each press of the right Alt target is masked by the source";
    const std::string text = out.text();
    // Only the first line is compared here; the lines of the start and the stop follow it.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "[hotkey] 監視開始: key=leftalt target=right Alt (0xA5) mode=toggle");
    // The two target taps make one recording in toggle mode: the first release starts it, the
    // second stops it.
    EXPECT_EQ(test::count_of(text, "[hotkey] ⏹ 録音停止 → 認識へ"), 1u);
    EXPECT_TRUE(workers.wait_for(1));
}

TEST_F(HotkeyTest, ListenerThatCannotOpenTheSourceReportsAndReturns) {
    // Descriptor 2: the failure is reported on standard error. The source's own message stands
    // inside the listener's line, after "keyboard: ".
    test::ConsoleCapture error(2);
    bool opened = false;
    run_hotkey_listener(
        sink, settings, recorder,
        [&] {
            opened = true;
            return Result<std::unique_ptr<KeySource>>(err("cannot open the X display"));
        },
        workers.hooks());
    EXPECT_TRUE(opened);
    EXPECT_EQ(error.text(),
              "[hotkey] XInput2 listen error: keyboard: cannot open the X display（本番の検証は Windows 実機で）\n");
    // A listener that never got a source must not touch the recording state or send anything to
    // the sink.
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(HotkeyTest, PoisonedSettingsLockEndsTheListenerBeforeItListens) {
    poison(settings->mutex);
    bool opened = false;
    // Unlike a stop with the same poisoned lock, which ends the process, the listener throws, and
    // the caller can catch it.
    EXPECT_THROW(run_hotkey_listener(
                     sink, settings, recorder,
                     [&] {
                         opened = true;
                         return Result<std::unique_ptr<KeySource>>(err("unused"));
                     },
                     workers.hooks()),
                 std::runtime_error);
    // Shows the order: the settings are read before the source is opened, so a failure there
    // leaves no key source behind.
    EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace zirv
