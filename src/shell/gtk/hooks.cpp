// The entry points tests use while an application runs: scripts in pages, tray items and clicks,
// closing windows.
#include "shell/gtk/private.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zirv::shell::gtk {

// Carries calls made by tests on other threads over to the GTK main thread and brings the outcome
// back. The free functions at the end find the running application under its mutex and forward to
// its methods, or return an error if there is none. Evaluating a script queues a closure on the
// main loop and blocks on a future, which WebKit's completion callback fulfils in a later turn of
// that loop.
Result<std::string> GtkApp::evaluate(std::string_view label, std::string_view script,
                                     std::chrono::milliseconds limit) {
    // Waiting here would block the loop that has to run both the closure and the callback, so the
    // wait could only time out.
    if (on_main_thread()) return err("evaluate_in_window must not be called on the main thread");
    struct Pending {
        std::promise<Result<std::string>> promise;
    };
    // Shared, because the caller may time out and leave while the closure or callback still has to
    // set the promise.
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    if (!run_on_main([this, pending, l = std::string(label), s = std::string(script)] {
            auto w = find(l);
            if (!w || !w->view_) {
                pending->promise.set_value(err("no window `" + l + "`"));
                return;
            }
            // The C callback takes one raw pointer, so a heap-held shared_ptr carries the
            // reference; the unique_ptr in the callback frees it on either return.
            auto* keep = new std::shared_ptr<Pending>(pending);
            // WebKit runs the text as the body of an async function, so a script needs `return` to
            // yield a value.
            webkit_web_view_call_async_javascript_function(
                w->view_, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* src, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
                    GError* error = nullptr;
                    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
                    if (!v) {
                        std::string msg = error ? error->message : "script failed";
                        g_clear_error(&error);
                        (*p)->promise.set_value(err(msg));
                        return;
                    }
                    // Undefined has no JSON form and is reported as null; `return 1 + 1` gives the
                    // text 2.
                    std::string out = "null";
                    if (!jsc_value_is_undefined(v)) {
                        char* j = jsc_value_to_json(v, 0);
                        if (j) out = j;
                        g_free(j);
                    }
                    g_object_unref(v);
                    (*p)->promise.set_value(out);
                },
                keep);
        }))
        return err("the event loop is not running");
    // A timeout does not cancel the script; its late result is dropped with the shared state.
    if (future.wait_for(limit) != std::future_status::ready) return err("the script did not finish in time");
    return future.get();
}

Status GtkApp::request_close(std::string_view label) {
    return on_main_sync<Status>(
        [this, l = std::string(label)]() -> Status {
            auto w = find(l);
            if (!w || !w->window_) return err("no window `" + l + "`");
            // This acts like the close button: a delete-event handler may still refuse, so success
            // means only that closing was requested.
            gtk_window_close(GTK_WINDOW(w->window_));
            return {};
        },
        err("the event loop is not running"));
}

}  // namespace zirv::shell::gtk

namespace zirv::shell {

using gtk::GtkApp;
using gtk::g_app;
using gtk::g_app_mutex;

namespace {
GtkApp* running_app() {
    std::lock_guard lock(g_app_mutex);
    // An application that is registered but not running counts as absent.
    return g_app && g_app->running() ? g_app : nullptr;
}
}  // namespace

Result<std::string> evaluate_in_window(std::string_view label, std::string_view script,
                                       std::chrono::milliseconds limit) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->evaluate(label, script, limit);
}

Status activate_tray_item(std::string_view tray_id, std::string_view item_id) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->activate_tray_item(tray_id, item_id);
}

Status click_tray_icon(std::string_view tray_id) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->click_tray_icon(tray_id);
}

Status request_window_close(std::string_view label) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->request_close(label);
}

// Fixed at compile time by the macro; the functions above are built either way.
bool test_hooks_built() {
#ifdef ZIRV_TEST_HOOKS
    return true;
#else
    return false;
#endif
}

}  // namespace zirv::shell
