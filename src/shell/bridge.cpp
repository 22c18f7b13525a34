/*
 * Carries calls from a page to back-end commands and events from the back end to page callbacks. A
 * message is cut into command, page id and argument text, then `handle` notes the calling
 * document, checks permission and nesting depth, and routes to the event commands, the program's
 * commands or its handler. The answer travels through a Responder, which sends once and rejects
 * the call if it is dropped unanswered. Events are matched against a mutex-guarded listener
 * registry, and the resulting deliveries go out through a callback. The script at the end is the
 * page's half of the same protocol.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>

namespace zirv::shell {

using nlohmann::json;

// ---- Responder -------------------------------------------------------------------------------

Responder::Responder(Send send) : send_(std::move(send)) {}
// A moved-from std::function is left in an unspecified state, so it is cleared by hand; otherwise
// the old object's destructor could answer the call as well.
Responder::Responder(Responder&& o) noexcept : send_(std::move(o.send_)) { o.send_ = nullptr; }
Responder& Responder::operator=(Responder&& o) noexcept {
    if (this != &o) {
        // The call this object still holds would be lost by the assignment, so it is rejected
        // before the new one is taken over.
        if (send_) send_(false, json("the call ended without an answer").dump());
        send_ = std::move(o.send_);
        o.send_ = nullptr;
    }
    return *this;
}
Responder::~Responder() {
    if (send_) send_(false, json("the call ended without an answer").dump());
}

// Takes JSON text, with empty text standing for null. Text that is not valid JSON turns the answer
// into a rejection, so the page still gets a reply it can parse.
void Responder::resolve(std::string text) {
    if (!send_) return;
    // The sender is taken out before it runs, so the call already counts as answered if sending
    // leads back here, and later answers are ignored.
    auto send = std::move(send_);
    send_ = nullptr;
    if (text.empty()) text = "null";
    if (!valid_json(text)) {
        send(false, json("invalid reply from the back end").dump());
        return;
    }
    send(true, std::move(text));
}

// Expects JSON text like `resolve`, not a plain message; plain messages go through `reject_text`.
// Empty text is not read as null here but replaced by a fixed error.
void Responder::reject(std::string text) {
    if (!send_) return;
    auto send = std::move(send_);
    send_ = nullptr;
    if (text.empty() || !valid_json(text)) text = json("invalid error value from the back end").dump();
    send(false, std::move(text));
}

void Responder::reject_text(std::string_view text) {
    // Quotes the message as a JSON string. Bytes that are not valid UTF-8 become the replacement
    // character, where the default handler would throw.
    reject(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- listeners -------------------------------------------------------------------------------

void ListenerRegistry::page_seen(const std::string& window_label, const std::string& page) {
    std::lock_guard lock(mutex_);
    // Creates the window's record on its first call. The same page id leaves the listeners alone;
    // a different one means a new document, whose predecessor's callback ids mean nothing to it.
    Page& p = by_window_[window_label];
    if (p.id != page) {
        p.id = page;
        p.listeners.clear();
    }
}

uint64_t ListenerRegistry::listen(const std::string& window_label, std::string event, uint32_t handler) {
    std::lock_guard lock(mutex_);
    // One counter serves all windows and is never set back, so an id stays unique even after its
    // listener or window is dropped.
    uint64_t id = next_id_++;
    by_window_[window_label].listeners[id] = Listener{std::move(event), handler};
    return id;
}

// The id and the event name must both match the stored listener. An unknown window, an unknown id
// or a different name leaves the registry as it is.
void ListenerRegistry::unlisten(const std::string& window_label, std::string_view event, uint64_t event_id) {
    std::lock_guard lock(mutex_);
    auto w = by_window_.find(window_label);
    if (w == by_window_.end()) return;
    auto& listeners = w->second.listeners;
    auto it = listeners.find(event_id);
    if (it != listeners.end() && it->second.event == event) listeners.erase(it);
}

void ListenerRegistry::clear(const std::string& window_label) {
    std::lock_guard lock(mutex_);
    by_window_.erase(window_label);
}

// Copies everything a delivery needs while the lock is held, so the caller can send afterwards
// without holding it. The result is ordered by window label and then by ascending event id, which
// within a window is the order of registration. An empty `only_window` selects every window.
std::vector<Delivery> ListenerRegistry::deliveries(std::string_view event, const std::string& payload_json,
                                                   std::string_view only_window) const {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> out;
    for (const auto& [label, page] : by_window_) {
        if (!only_window.empty() && label != only_window) continue;
        for (const auto& [id, l] : page.listeners)
            if (l.event == event) out.push_back({label, page.id, l.handler, l.event, id, payload_json});
    }
    return out;
}

size_t ListenerRegistry::count(const std::string& window_label) const {
    std::lock_guard lock(mutex_);
    auto w = by_window_.find(window_label);
    return w == by_window_.end() ? 0 : w->second.listeners.size();
}

// Only checks the syntax: no value is built, and malformed text gives false instead of an
// exception.
bool valid_json(std::string_view text) { return json::accept(text); }

// ---- routing ---------------------------------------------------------------------------------

namespace {

// For key "event" this gives: invalid args `event` for command `plugin:event|listen`: followed by
// the reason.
std::string args_error(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The characters are read as unsigned because isalnum is undefined for negative values, which
    // a plain char can yield for non-ASCII bytes.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// Reads a required key; sets `error` and returns nullptr when it is missing.
const json* required(const json& args, const char* key, std::string_view command, std::string& error) {
    auto it = args.find(key);
    if (it == args.end()) {
        error = args_error(key, command, "command " + std::string(command) + " missing required key " + key);
        return nullptr;
    }
    return &*it;
}

// Follows the nesting of a JSON text without building it (the parser keeps its own stack, so
// nothing here recurses): stops at the first key of the top-level object whose value opens more
// than `levels` levels.
class NestingProbe {
public:
    explicit NestingProbe(size_t levels) : levels_(levels) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        // Must be tested before `open` raises the depth, since only the outermost value starts at
        // depth 0.
        if (depth_ == 0) root_is_object_ = true;
        return open();
    }
    bool key(json::string_t& k) {
        // At depth 1 the key belongs to the top-level object. Deeper keys are ignored, so `key_`
        // names the argument being read when the probe stops.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return open(); }
    bool end_array() {
        --depth_;
        return true;
    }
    // Malformed text ends the parse without setting `too_deep_`, so a syntax error by itself is
    // not reported as deep nesting.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The key found, when the text is an object and one of its values nests too deep.
    std::optional<std::string> too_deep() const {
        // A top-level array can exceed the limit too, but it has no key to name.
        if (!root_is_object_ || !too_deep_) return std::nullopt;
        return key_;
    }

private:
    // With `levels_` 1 the limit is depth 2: {"a":[1]} reaches 2 and passes, while {"a":[[1]]}
    // reaches 3 and stops with "a" as the key. Returning false makes the parser quit at once,
    // which keeps `key_` at the offending argument.
    bool open() {
        // The top-level object is level 0 of its values' nesting.
        if (++depth_ > levels_ + 1) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    size_t levels_;
    size_t depth_ = 0;
    bool root_is_object_ = false;
    bool too_deep_ = false;
    std::string key_;
};

void skip_blanks(std::string_view text, size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
}

// `at` stands on the opening quote of a string of valid JSON text; moves past its closing quote.
void skip_string(std::string_view text, size_t& at) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // In "a\"b" the scan starts at index 0, jumps from the backslash at 2 over the quote at 3,
    // stops at the quote at 5 and leaves `at` on 6.
    for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\') ++at;
    ++at;
}

// `at` stands on the first character of a value of valid JSON text; moves past its end, counting
// brackets instead of descending into them.
void skip_value(std::string_view text, size_t& at) {
    // Strings and bracketed values have their own closing mark. Numbers, true, false and null have
    // none, so they run up to the next comma, closing bracket or blank.
    if (text[at] == '"') return skip_string(text, at);
    if (text[at] == '{' || text[at] == '[') {
        size_t open = 0;
        do {
            const char c = text[at];
            if (c == '"') {
                // Strings are stepped over whole so that brackets inside them are not counted: in
                // {"a":"}"} only the last brace closes the object. The `continue` goes to the loop
                // condition, where `open` is at least 1 because the value began with a bracket.
                skip_string(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++open;
            else if (c == '}' || c == ']') --open;
            ++at;
        } while (open > 0 && at < text.size());
        return;
    }
    while (at < text.size() && std::string_view(",}] \t\n\r").find(text[at]) == std::string_view::npos) ++at;
}

// The string a cut-out piece of the message holds; none when the piece is anything else. Never
// throws: it runs inside the toolkit's signal handler, where an exception ends the process.
std::optional<std::string> string_in(std::string_view piece) {
    if (piece.empty() || piece.front() != '"') return std::nullopt;
    // With exceptions turned off, a parse failure gives a discarded value, which fails the string
    // test below.
    json value = json::parse(piece, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

std::optional<std::string> argument_nested_too_deep(std::string_view args_json, size_t levels) {
    NestingProbe probe(levels);
    // The return value is false both for malformed text and for a stop by the probe, so the answer
    // is taken from the probe instead.
    json::sax_parse(args_json.begin(), args_json.end(), &probe);
    return probe.too_deep();
}

std::optional<PageMessage> read_page_message(std::string_view text) {
    // The whole message is checked first (the parser keeps its own stack); the scan below relies on
    // well-formed text, and a slip of it refuses the message rather than throwing. The parser steps
    // over a leading byte order mark, the scan does not: such a message is refused, as the page's
    // own JSON.parse would refuse it. The parser also takes a NUL byte for the end of the text, so a
    // message holding one (no JSON text does) is refused before it would drop what follows.
    if (text.find('\0') != std::string_view::npos || !json::accept(text)) return std::nullopt;
    size_t at = 0;
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    // These are views into `text`, undecoded; nothing is copied until the whole message has been
    // walked.
    std::optional<std::string_view> cmd, page, args;
    skip_blanks(text, at);
    while (at < text.size() && text[at] != '}') {
        const size_t key_at = at;
        skip_string(text, at);
        const std::optional<std::string> key = string_in(text.substr(key_at, at - key_at));
        if (!key) return std::nullopt;
        skip_blanks(text, at);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        skip_blanks(text, at);
        if (at >= text.size()) return std::nullopt;
        const size_t value_at = at;
        skip_value(text, at);
        const std::string_view value = text.substr(value_at, at - value_at);
        // A later occurrence overwrites an earlier one, and keys other than these three are
        // skipped.
        if (*key == "cmd") cmd = value;
        else if (*key == "page") page = value;
        else if (*key == "args") args = value;
        skip_blanks(text, at);
        // The text has already passed the parser, so a missing comma here means the closing brace
        // comes next and the loop ends.
        if (at < text.size() && text[at] == ',') ++at;
        skip_blanks(text, at);
    }
    if (!cmd) return std::nullopt;
    std::optional<std::string> command = string_in(*cmd);
    if (!command) return std::nullopt;
    PageMessage message;
    message.command = std::move(*command);
    // A page that is no string names no page.
    if (page) message.page = string_in(*page).value_or("");
    // The arguments are copied as sent: {"cmd":"x","args":[1, 2]} gives "[1, 2]" with its blank
    // kept. They need not be an object at this point.
    message.args_json = args ? std::string(*args) : "{}";
    return message;
}

// The permission set and the builder are held by reference, so both must outlive the bridge.
Bridge::Bridge(const PermissionSet& permissions, const Builder& builder,
               std::function<void(std::vector<Delivery>)> deliver)
    : permissions_(permissions), builder_(builder), deliver_(std::move(deliver)) {}

void Bridge::handle(AppHandle& app, BridgeRequest request, Responder responder) {
    // Comes before any check, so even a refused call from a new document drops the listeners of
    // the previous one.
    listeners_.page_seen(request.window_label, request.page);
    Invoke call{std::move(request.command), std::move(request.args_json), std::move(request.window_label),
                std::move(responder)};
    if (call.args_json.empty()) call.args_json = "{}";
    // Permission is decided before the arguments are looked at, so a forbidden command is refused
    // whatever it carries.
    if (Status allowed = permissions_.check(call.command, call.window_label, request.local_origin); !allowed) {
        call.responder.reject_text(allowed.error());
        return;
    }
    // Arguments nested deeper than the reader reads are refused here, before anything that decodes,
    // copies or writes them (each recurses once per level) sees them.
    if (auto key = argument_nested_too_deep(call.args_json)) {
        call.responder.reject_text(args_error(*key, call.command, "recursion limit exceeded"));
        return;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (call.command.rfind("plugin:", 0) == 0) {
        framework_command(app, call);
        return;
    }
    bool handled = builder_.invoke_handler && builder_.invoke_handler(app, call);
    // A handler may return false after it has already answered; the call is then settled and gets
    // no second answer here.
    if (!handled && !call.responder.answered())
        call.responder.reject_text("Command " + call.command + " not found");
}

// An empty payload is sent as null. True means the payload was valid JSON, not that somebody was
// listening. The event name is not checked here; page calls have theirs checked in
// `framework_command`.
bool Bridge::emit(std::string_view event, std::string payload_json) {
    if (payload_json.empty()) payload_json = "null";
    if (!valid_json(payload_json)) return false;
    auto d = listeners_.deliveries(event, payload_json);
    // The registry's lock was released when `deliveries` returned, so the callback may use the
    // registry without deadlocking.
    if (!d.empty()) deliver_(std::move(d));
    return true;
}

// Answers the commands that start with "plugin:". The event commands are tried first, then the
// program's own table, then the built-in ones; whatever remains is rejected as not found. It
// relies on `handle` having limited the nesting, because parsed arguments are written back out
// recursively.
void Bridge::framework_command(AppHandle& app, Invoke& call) {
    const std::string& cmd = call.command;
    json args = json::parse(call.args_json, nullptr, false);
    // Arguments that are malformed or no object are treated as an empty object, so a command that
    // needs a key reports it as missing.
    if (args.is_discarded() || !args.is_object()) args = json::object();
    std::string error;

    // On failure this leaves its message in the shared `error`, which each caller passes to
    // `reject_text`.
    auto event_arg = [&](std::string& out) -> bool {
        const json* e = required(args, "event", cmd, error);
        if (!e) return false;
        if (!e->is_string()) {
            error = args_error("event", cmd, std::string("invalid type: expected a string, found ") + e->type_name());
            return false;
        }
        out = e->get<std::string>();
        if (!valid_event_name(out)) {
            error = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
            return false;
        }
        return true;
    };
    // The payload is written back from the parsed value, so it is valid JSON in compact form; a
    // missing payload becomes null.
    auto payload_arg = [&]() -> std::string {
        auto it = args.find("payload");
        if (it == args.end()) return "null";
        return it->dump(-1, ' ', false, json::error_handler_t::replace);
    };

    if (cmd == "plugin:event|listen") {
        std::string event;
        if (!event_arg(event)) return call.responder.reject_text(error);
        const json* h = required(args, "handler", cmd, error);
        if (!h) return call.responder.reject_text(error);
        // Negative numbers, fractions and strings all fail the unsigned test. The range is checked
        // before the conversion to 32 bits, where 4294967296 would wrap to 0 and name a different
        // callback.
        if (!h->is_number_unsigned() || h->get<uint64_t>() > UINT32_MAX)
            return call.responder.reject_text(
                args_error("handler", cmd, "invalid type: expected a callback id, found " + h->dump()));
        // The answer is the event id, which the page must send back as `eventId` to remove the
        // listener.
        uint64_t id = listeners_.listen(call.window_label, event, h->get<uint32_t>());
        return call.responder.resolve(json(id).dump());
    }
    if (cmd == "plugin:event|unlisten") {
        std::string event;
        if (!event_arg(event)) return call.responder.reject_text(error);
        const json* id = required(args, "eventId", cmd, error);
        if (!id) return call.responder.reject_text(error);
        if (!id->is_number_unsigned())
            return call.responder.reject_text(
                args_error("eventId", cmd, "invalid type: expected an event id, found " + id->dump()));
        // The page gets null whether or not a listener was removed.
        listeners_.unlisten(call.window_label, event, id->get<uint64_t>());
        return call.responder.resolve("null");
    }
    if (cmd == "plugin:event|emit") {
        std::string event;
        if (!event_arg(event)) return call.responder.reject_text(error);
        // The result can be ignored because `payload_arg` produces valid JSON. The sending page
        // gets the event too if it listens for it.
        emit(event, payload_arg());
        return call.responder.resolve("null");
    }
    if (cmd == "plugin:event|emit_to") {
        std::string event;
        if (!event_arg(event)) return call.responder.reject_text(error);
        std::string label;
        // The target is either a label or an object with a string under "label". In all other
        // cases the label stays empty and the event goes to every window.
        if (auto t = args.find("target"); t != args.end()) {
            if (t->is_string()) label = t->get<std::string>();
            else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
                label = (*t)["label"].get<std::string>();
        }
        if (label.empty()) {
            emit(event, payload_arg());
        } else {
            // Asks the registry directly, since `emit` cannot be limited to one window. A label
            // without listeners yields no deliveries, and the call still resolves.
            auto d = listeners_.deliveries(event, payload_arg(), label);
            if (!d.empty()) deliver_(std::move(d));
        }
        return call.responder.resolve("null");
    }
    // Commands the program supplies come first, so it may replace a built-in one.
    if (auto it = builder_.plugin_commands.find(cmd); it != builder_.plugin_commands.end()) {
        // The four event commands have returned before this point, so a table entry under one of
        // their names is not reached.
        it->second(app, call);
        return;
    }
    const AppContext& ctx = app.context();
    if (cmd == "plugin:process|restart") {
        // On success the process image is replaced inside this call and the page gets no answer;
        // going on means the restart failed.
        Status s = restart_process(app.args());
        return call.responder.reject_text(s.ok() ? "restart failed" : s.error());
    }
    if (cmd == "plugin:app|version") return call.responder.resolve(json(ctx.package.version).dump());
    if (cmd == "plugin:app|name") return call.responder.resolve(json(ctx.package.name).dump());
    if (cmd == "plugin:app|identifier") return call.responder.resolve(json(ctx.config.identifier).dump());

    call.responder.reject_text("Command " + cmd + " not found");
}

Status restart_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    // execv takes pointers to mutable characters, so the arguments are copied. The fallback name
    // must be added before the pointers are collected, as growing the vector later could
    // invalidate them.
    std::vector<std::string> copy = args;
    if (copy.empty()) copy.push_back(self);
    for (auto& a : copy) argv.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    // Descriptors are close-on-exec, so the new image starts with a clean slate (and takes over
    // the single-instance guard, whose lock goes with them).
    execv(self.c_str(), argv.data());
    return err(std::string("cannot restart: ") + std::strerror(errno));
}

// ---- page runtime ----------------------------------------------------------------------------

std::string page_runtime_script(std::string_view handler_name) {
    // The script does nothing if the document already has the runtime. A reply is one status
    // character followed by JSON: 1{"a":2} resolves with the object, while 0"no" rejects with the
    // text. `deliver` ignores events addressed to another page id or to an unknown callback, and
    // it removes a one-time callback before running it, so the callback cannot be run again from
    // within itself.
    std::string script = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ZIRV__')) return;
  var post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  var callbacks = new Map();
  var nextId = 1;
  var page = (window.crypto && crypto.randomUUID) ? crypto.randomUUID() : String(Math.random()).slice(2) + String(Date.now());
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: typeof fn === 'function' ? fn : function () {}, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function text(e) { return String(e && e.message !== undefined ? e.message : e); }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var body;
      try {
        body = JSON.stringify({ cmd: String(cmd), page: page, args: args === undefined || args === null ? {} : args });
      } catch (e) { reject(text(e)); return; }
      if (!post) { reject('the back end is not reachable from this page'); return; }
      post.postMessage(body).then(function (reply) {
        var s = String(reply), value;
        try { value = JSON.parse(s.slice(1)); } catch (e) { reject('invalid reply from the back end'); return; }
        if (s.charAt(0) === '1') resolve(value); else reject(value);
      }, function (e) { reject(text(e)); });
    });
  }
  function deliver(target, handler, event, id, payload) {
    if (target !== page) return false;
    var entry = callbacks.get(handler);
    if (!entry) return false;
    if (entry.once) callbacks.delete(handler);
    var value = null;
    try { value = JSON.parse(payload); } catch (e) { value = null; }
    try { entry.fn({ event: event, id: id, payload: value }); } catch (e) { console.error(e); }
    return true;
  }
  // A transparent window's page tells its window what it draws (null: nothing), so that the
  // window can be cut to it where no compositing manager blends clear pixels away.
  function setDrawnArea(area) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@-drawn'];
    if (!h) return;
    try { h.postMessage(JSON.stringify(area === undefined ? null : area)); } catch (e) { /* the window keeps its shape */ }
  }
  var api = Object.freeze({ invoke: invoke, transformCallback: transformCallback, unregisterCallback: unregisterCallback,
                            setDrawnArea: setDrawnArea });
  Object.defineProperty(window, '__ZIRV__', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ZIRV_DELIVER__', { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";
    // The marker stands inside single-quoted JavaScript strings and the name is inserted
    // unescaped, so the name must hold no quote, backslash or line break. The name "app" gives the
    // handlers 'app' and 'app-drawn'.
    const std::string marker = "@HANDLER@";
    // The search resumes behind the inserted name, so a name that itself contained the marker
    // would not keep the loop running forever.
    for (size_t at = script.find(marker); at != std::string::npos; at = script.find(marker, at + handler_name.size()))
        script.replace(at, marker.size(), handler_name);
    return script;
}

}  // namespace zirv::shell
