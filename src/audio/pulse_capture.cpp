/*
 * Captures audio through PulseAudio's threaded main loop and hands the samples to the callbacks
 * declared in capture.h. The backend connects to a server, resolves a source and passes loop,
 * context and source name to a device, which builds the stream on that same connection. The
 * calling thread and the loop thread share the lookup and device fields under the loop's lock;
 * waiting on the loop releases it, and the callbacks signal to wake the waiter. Once the stream
 * runs, samples go from on_read through deliver to the recorder, while stream and connection
 * failures meet in report_error.
 */
#include "audio/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace zirv {
namespace {

// The format the stream asks the server for. 16-bit sources are read as they are; every other
// layout (24- and 32-bit integer, 8-bit, companded, float, either byte order) is read as native
// 32-bit float, which the server converts to: any source it offers records.
SampleFormat capture_format(pa_sample_format_t f) {
    // Both 16-bit byte orders share I16 because native_format later asks for the machine's own
    // order and the server swaps the bytes if needed. A 24-bit source takes the default branch and
    // arrives as float.
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        default: return SampleFormat::F32;
    }
}

pa_sample_format_t native_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return PA_SAMPLE_INVALID;  // refused before a stream is built
    }
}

// Takes over the loop and the context from the backend and releases them, with the stream, in its
// destructor, which must not run on the loop's own thread.
class PulseDevice : public CaptureDevice {
public:
    // `watch` is what the context's state callback reaches; the device keeps it alive.
    PulseDevice(pa_threaded_mainloop* loop, pa_context* ctx, std::string source, InputConfig config,
                std::string description, const PulseCaptureOptions& options, std::shared_ptr<void> watch)
        : loop_(loop), ctx_(ctx), source_(std::move(source)), config_(config),
          description_(std::move(description)), fragment_ms_(options.fragment_ms),
          idle_fragment_ms_(options.idle_fragment_ms), watch_(std::move(watch)) {}

    ~PulseDevice() override {
        // Tearing down is not a lost stream: nothing is reported from here on.
        running_.store(false);
        // Stopping joins the loop thread, so it must happen without the lock held. Afterwards no
        // callback can run concurrently, and the calls below need no lock.
        pa_threaded_mainloop_stop(loop_);
        // The callbacks are cleared before the disconnects because those change the state and
        // would call back into an object that is being destroyed.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        pa_threaded_mainloop_free(loop_);
    }

    Result<InputConfig> default_config() override { return config_; }

    std::optional<std::string> name() override {
        if (description_.empty()) return std::nullopt;
        return description_;
    }

    Status build_and_start(const InputConfig& config, CaptureCallbacks callbacks) override {
        callbacks_ = std::move(callbacks);
        pa_sample_spec sample_spec{};
        sample_spec.format = native_format(config.format);
        sample_spec.rate = config.sample_rate;
        sample_spec.channels = static_cast<uint8_t>(config.channels);
        if (config.format == SampleFormat::U16 || sample_spec.format == PA_SAMPLE_INVALID ||
            !pa_sample_spec_valid(&sample_spec))
            return err("invalid stream configuration");

        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new(ctx_, "ZIRV microphone", &sample_spec, nullptr);
        if (!stream_) {
            Status s = err(std::string("stream create: ") + pa_strerror(pa_context_errno(ctx_)));
            pa_threaded_mainloop_unlock(loop_);
            return s;
        }
        pa_stream_set_state_callback(stream_, &PulseDevice::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseDevice::on_read, this);
        pa_stream_set_moved_callback(stream_, &PulseDevice::on_moved, this);

        sample_spec_ = sample_spec;
        small_fragments_ = !callbacks_.recording || callbacks_.recording();
        const pa_buffer_attr attr = buffer_attr(small_fragments_);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            Status s = err(std::string("stream connect: ") + pa_strerror(pa_context_errno(ctx_)));
            drop_stream_locked();
            pa_threaded_mainloop_unlock(loop_);
            return s;
        }
        // A wake-up may have another cause, so the state is read again each time. A failure here
        // is returned as a Status and not reported through on_error, because running_ is still
        // false.
        for (;;) {
            pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) {
                Status s = err(std::string("stream start: ") + pa_strerror(pa_context_errno(ctx_)));
                drop_stream_locked();
                pa_threaded_mainloop_unlock(loop_);
                return s;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        // Set with the lock still held: an earlier failure is seen by the loop above, and a later
        // one finds running_ true and is reported.
        running_.store(true);
        pa_threaded_mainloop_unlock(loop_);
        return {};
    }

    // Called on the main loop's thread when the connection goes away.
    void context_lost() { report_error(pa_strerror(pa_context_errno(ctx_))); }

private:
    // Short fragments while recording: a buffer that arrives after the stop is not part of the
    // recording, and the level bars follow each one. Between recordings long ones, so the idle
    // stream wakes the process seldom; the server keeps everything captured meanwhile and hands
    // it over in the next fragment, so a recording that starts in between loses nothing.
    pa_buffer_attr buffer_attr(bool small) const {
        pa_buffer_attr attr{};
        // The value -1 leaves the choice to the server. For a record stream fragsize is the field
        // that sets the delivery size; tlength, prebuf and minreq apply to playback.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // The larger value wins between recordings, so idle fragments are never shorter than
        // recording ones: with 20 ms for recording and 10 ms for idle, idle uses 20.
        const unsigned ms = small ? fragment_ms_ : std::max(idle_fragment_ms_, fragment_ms_);
        // At 48000 Hz, one channel and 4-byte floats, 20 ms is 960 frames, or 3840 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(ms * PA_USEC_PER_MSEC, &sample_spec_));
        return attr;
    }

    // On the main loop's thread, after each delivery.
    void follow_recording(pa_stream* s) {
        const bool small = !callbacks_.recording || callbacks_.recording();
        if (small == small_fragments_) return;
        small_fragments_ = small;
        const pa_buffer_attr attr = buffer_attr(small);
        // The answer is not waited for, since blocking the loop thread would keep it from
        // arriving. Releasing the operation does not cancel the request.
        if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Needs the lock and a non-null stream. Setting stream_ to null keeps the destructor from
    // releasing it a second time.
    void drop_stream_locked() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // One report per lost stream: the stream and its connection usually fail together.
    void report_error(const std::string& text) {
        // The exchange lets the first caller through and turns away the rest. It also silences
        // failures before the start has succeeded and during destruction.
        if (!running_.exchange(false)) return;
        if (callbacks_.on_error) callbacks_.on_error(text);
    }

    static void on_stream_state(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseDevice*>(self_ptr);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
            self->report_error(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void on_read(pa_stream* s, size_t, void* self_ptr) {
        auto* self = static_cast<PulseDevice*>(self_ptr);
        // Drains everything queued, whatever byte count the callback was given. Zero bytes means
        // an empty buffer, which must not be dropped; a hole has a size and must be dropped, or
        // the next peek would return it again.
        for (;;) {
            const void* data = nullptr;
            size_t nbytes = 0;
            if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
            if (data) self->deliver(data, nbytes);  // a hole (data null) is skipped
            // The fragment's memory is valid only until this call, so deliver has to be done with
            // the data first.
            pa_stream_drop(s);
        }
        self->follow_recording(s);
    }

    // The server moved the stream to another source (the user's choice, or its source went away):
    // the recorder's device name follows.
    static void on_moved(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseDevice*>(self_ptr);
        const char* source = pa_stream_get_device_name(s);
        if (!source) return;
        // Remembered so that on_moved_info can match the answer: after moves to A and then B, an
        // answer for A no longer equals moved_to_ and is ignored.
        self->moved_to_ = source;
        if (pa_operation* op = pa_context_get_source_info_by_name(self->ctx_, source, &PulseDevice::on_moved_info, self))
            pa_operation_unref(op);
    }

    static void on_moved_info(pa_context*, const pa_source_info* info, int eol, void* self_ptr) {
        auto* self = static_cast<PulseDevice*>(self_ptr);
        if (eol != 0 || !info || !self->running_.load() || !self->callbacks_.on_device_changed) return;
        // A later move may have overtaken this answer.
        if (!info->name || self->moved_to_ != info->name) return;
        self->callbacks_.on_device_changed(info->description && *info->description ? info->description : info->name);
    }

    void deliver(const void* data, size_t nbytes) {
        // The byte count covers all channels: 3840 bytes of stereo float become a span of 960
        // samples, which is 480 frames.
        if (callbacks_.on_f32) {
            callbacks_.on_f32({static_cast<const float*>(data), nbytes / sizeof(float)});
        } else if (callbacks_.on_i16) {
            callbacks_.on_i16({static_cast<const int16_t*>(data), nbytes / sizeof(int16_t)});
        } else if (callbacks_.on_u16) {
            callbacks_.on_u16({static_cast<const uint16_t*>(data), nbytes / sizeof(uint16_t)});
        }
    }

    pa_threaded_mainloop* loop_;
    pa_context* ctx_;
    pa_stream* stream_ = nullptr;
    std::string source_;
    InputConfig config_;
    std::string description_;
    unsigned fragment_ms_;
    unsigned idle_fragment_ms_;
    pa_sample_spec sample_spec_{};
    bool small_fragments_ = true;  // touched on the main loop's thread only, once running
    std::string moved_to_;          // likewise
    CaptureCallbacks callbacks_;
    // True from a successful start until the first loss or destruction. Atomic because the
    // destructor clears it without taking the lock.
    std::atomic<bool> running_{false};
    std::shared_ptr<void> watch_;
};

// Lives on the stack of default_device and is filled by the query callbacks on the loop thread.
// `done` ends the wait; `found` tells a real answer from a query that ended without a source.
struct Lookup {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    std::string name;
    bool found = false;
    pa_sample_spec sample_spec{};
    std::string description;
};

class PulseBackend : public CaptureBackend {
public:
    explicit PulseBackend(PulseCaptureOptions o) : options_(std::move(o)) {}

    // Each call makes a new loop and connection, so a retry starts afresh and, unless the options
    // name a source, asks again for the server's default. Failures return null, which open_once
    // turns into kNoInputDevice.
    std::unique_ptr<CaptureDevice> default_device() override {
        pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
        if (!loop) return nullptr;
        pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "ZIRV");
        if (!ctx) {
            pa_threaded_mainloop_free(loop);
            return nullptr;
        }
        // Call it only with the lock released, because stopping the loop joins its thread.
        auto fail = [&]() -> std::unique_ptr<CaptureDevice> {
            pa_threaded_mainloop_stop(loop);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            pa_threaded_mainloop_free(loop);
            return nullptr;
        };

        // Until the device exists the context's state callback only wakes the waiting thread;
        // afterwards it also reports a lost connection through the device.
        auto watch = std::make_shared<ContextWatch>();
        watch->loop = loop;
        pa_context_set_state_callback(ctx, &PulseBackend::on_context_state, watch.get());
        const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
        // NOAUTOSPAWN keeps the library from launching a server itself. The loop thread has not
        // started yet, so this failure path has nothing to stop.
        if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_unref(ctx);
            pa_threaded_mainloop_free(loop);
            return nullptr;
        }
        if (pa_threaded_mainloop_start(loop) < 0) return fail();

        pa_threaded_mainloop_lock(loop);
        for (;;) {
            pa_context_state_t st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                pa_threaded_mainloop_unlock(loop);
                return fail();
            }
            pa_threaded_mainloop_wait(loop);
        }

        Lookup look;
        look.loop = loop;
        look.name = options_.source;
        if (look.name.empty()) {
            pa_operation* op = pa_context_get_server_info(ctx, &PulseBackend::on_server_info, &look);
            if (!wait_op(loop, op, look)) {
                pa_threaded_mainloop_unlock(loop);
                return fail();
            }
        }
        if (look.name.empty()) {
            pa_threaded_mainloop_unlock(loop);
            return fail();
        }
        // The server query may have left `done` true; without the reset, wait_op would return
        // before the source answer came.
        look.done = false;
        pa_operation* op =
            pa_context_get_source_info_by_name(ctx, look.name.c_str(), &PulseBackend::on_source_info, &look);
        if (!wait_op(loop, op, look) || !look.found) {
            pa_threaded_mainloop_unlock(loop);
            return fail();
        }

        InputConfig cfg;
        cfg.sample_rate = look.sample_spec.rate;
        cfg.channels = look.sample_spec.channels;
        cfg.format = capture_format(look.sample_spec.format);
        auto device = std::make_unique<PulseDevice>(loop, ctx, look.name, cfg, look.description, options_, watch);
        // Set under the lock, so on_context_state sees either no device or a complete one. The
        // device now owns the loop and the context, so `fail` must not be used from here on.
        watch->device = device.get();
        pa_threaded_mainloop_unlock(loop);
        return device;
    }

private:
    struct ContextWatch {
        pa_threaded_mainloop* loop = nullptr;
        PulseDevice* device = nullptr;
    };

    // Needs the lock. The wait also ends when a lost connection cancels the operation; `done` is
    // then still false and the caller gives up.
    static bool wait_op(pa_threaded_mainloop* loop, pa_operation* op, Lookup& look) {
        if (!op) return false;
        while (!look.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
        return look.done;
    }

    static void on_context_state(pa_context* c, void* p) {
        auto* watch = static_cast<ContextWatch*>(p);
        pa_context_state_t st = pa_context_get_state(c);
        if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && watch->device)
            watch->device->context_lost();
        pa_threaded_mainloop_signal(watch->loop, 0);
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* p) {
        auto* look = static_cast<Lookup*>(p);
        if (info && info->default_source_name) look->name = info->default_source_name;
        look->done = true;
        pa_threaded_mainloop_signal(look->loop, 0);
    }

    static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* p) {
        auto* look = static_cast<Lookup*>(p);
        if (eol == 0 && info) {
            look->found = true;
            look->sample_spec = info->sample_spec;
            look->description = info->description ? info->description : "";
            return;  // the end-of-list call follows
        }
        look->done = true;
        pa_threaded_mainloop_signal(look->loop, 0);
    }

    PulseCaptureOptions options_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_pulse_capture_backend(PulseCaptureOptions options) {
    return std::make_unique<PulseBackend>(std::move(options));
}

// No stop token is passed, so run_audio_stream_on does not return and the backend on this stack
// lives as long as it is used.
void run_audio_stream(std::shared_ptr<RecorderState> state) {
    auto backend = make_pulse_capture_backend();
    run_audio_stream_on(*backend, std::move(state));
}

}  // namespace zirv
