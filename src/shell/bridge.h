// The part of the page bridge that does not depend on the toolkit: routing one page call (the
// permission check, the framework's event commands, the program's handler), and the listener
// registry that turns an emitted event into deliveries to the pages that listen to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/framework.h"

namespace zirv::shell {

// One delivery of an event to a page callback.
struct Delivery {
    std::string window_label;
    std::string page;         // the document that registered the listener
    uint32_t handler = 0;     // the page's callback id
    std::string event;
    uint64_t event_id = 0;    // the id the listen call answered
    std::string payload_json;
};

// Listeners belong to one document of a window. Each document names itself with a random page id
// in every call; the first call from a new document of a window drops the listeners of the
// document before it (which is gone), and deliveries carry the page id so that a document never
// runs callbacks meant for the one before.
class ListenerRegistry {
public:
    // Notes the document that is calling from this window.
    void page_seen(const std::string& window_label, const std::string& page);
    // Returns the new event id.
    uint64_t listen(const std::string& window_label, std::string event, uint32_t handler);
    void unlisten(const std::string& window_label, std::string_view event, uint64_t event_id);
    // Drops every listener of a window (its page was reloaded or the window is gone).
    void clear(const std::string& window_label);
    // The deliveries for one event to all windows (or only `only_window` when given).
    std::vector<Delivery> deliveries(std::string_view event, const std::string& payload_json,
                                     std::string_view only_window = {}) const;
    size_t count(const std::string& window_label) const;

private:
    struct Listener {
        std::string event;
        uint32_t handler;
    };
    struct Page {
        std::string id;
        std::map<uint64_t, Listener> listeners;
    };
    mutable std::mutex mutex_;
    uint64_t next_id_ = 1;
    std::map<std::string, Page> by_window_;
};

// A JSON value made safe to hand to a page: valid JSON text stays as it is (empty means null),
// anything else is refused.
bool valid_json(std::string_view text);

// One message of the page runtime, {"cmd": text, "page": text, "args": value}, read without taking
// the arguments apart: `args_json` is the text the page sent for them (every occurrence of a key
// kept, however deep it nests), "{}" when the message has none. A key given twice in the message
// itself counts with its last occurrence. Nothing when the text is no JSON object or its `cmd` is
// no text. Reading uses no recursion, so no nesting can exhaust the stack.
struct PageMessage {
    std::string command;
    std::string page;
    std::string args_json;
};
std::optional<PageMessage> read_page_message(std::string_view text);

// The levels of arrays and objects the value of one argument may open: the strict reader's budget
// (json/reader.h). Deeper arguments are refused before any command sees them.
inline constexpr size_t kArgumentNesting = 128;

// The first key of the arguments object (in the page's order) whose value opens more than
// `levels` levels of arrays and objects; nothing when none does or the text is no object.
std::optional<std::string> argument_nested_too_deep(std::string_view args_json, size_t levels = kArgumentNesting);

struct BridgeRequest {
    std::string command;
    std::string args_json;
    std::string window_label;
    std::string page;  // the calling document's page id
    bool local_origin = false;
};

class Bridge {
public:
    // `deliver` sends the deliveries to the pages; it is called on the thread that emits.
    Bridge(const PermissionSet& permissions, const Builder& builder,
           std::function<void(std::vector<Delivery>)> deliver);

    // Routes one call. Framework commands are checked against the permission set; the program's
    // own commands go to the builder's handler when the page is the application's own.
    void handle(AppHandle& app, BridgeRequest request, Responder responder);

    // Events from the back end to every listening page. Returns false for invalid payload JSON.
    bool emit(std::string_view event, std::string payload_json);

    ListenerRegistry& listeners() { return listeners_; }

private:
    void framework_command(AppHandle& app, Invoke& call);

    const PermissionSet& permissions_;
    const Builder& builder_;
    std::function<void(std::vector<Delivery>)> deliver_;
    ListenerRegistry listeners_;
};

// Replaces the process image with a new start of the same program and arguments (the process
// control's restart). Returns only on failure.
Status restart_process(const std::vector<std::string>& args);

// The script put into every page before its own scripts run: window.__ZIRV__ with invoke,
// transformCallback and unregisterCallback. `handler_name` is the script message handler.
std::string page_runtime_script(std::string_view handler_name);

}  // namespace zirv::shell
