// The page bridge on WebKit: the script message handler with reply, event delivery to pages and
// the application scheme serving the embedded assets.
#include "shell/gtk/private.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirv::shell::gtk {

bool is_app_uri(std::string_view uri) {
    std::string prefix = std::string(kAppOrigin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

std::string app_url(std::string_view page) {
    if (is_app_uri(page)) return std::string(page);
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(page);
}

std::string page_text(JSCValue* value) {
    // Read with its length: a JavaScript string may hold NUL, and a message cut at the first one
    // could pass for another.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

// ---- the page bridge -------------------------------------------------------------------------

bool Events::emit(std::string_view event, std::string payload_json) {
    if (payload_json.empty()) payload_json = "null";
    if (!valid_json(payload_json) || !app_.running()) return false;
    // Deliveries are worked out and sent on the main thread, in the order events were emitted.
    return app_.run_on_main([this, e = std::string(event), p = std::move(payload_json)]() mutable {
        app_.bridge().emit(e, std::move(p));
    });
}

void GtkApp::deliver(std::vector<Delivery> deliveries) {
    // Called on the main thread (see Events::emit and the event commands).
    for (auto& d : deliveries) {
        auto w = find(d.window_label);
        if (!w || !w->view_) continue;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "g", g_variant_new_string(d.page.c_str()));
        g_variant_dict_insert_value(&dict, "h", g_variant_new_uint32(d.handler));
        g_variant_dict_insert_value(&dict, "e", g_variant_new_string(d.event.c_str()));
        g_variant_dict_insert_value(&dict, "i", g_variant_new_double(double(d.event_id)));
        g_variant_dict_insert_value(&dict, "p", g_variant_new_string(d.payload_json.c_str()));
        // WebKit only reads the arguments and never takes their floating reference: sunk here and
        // let go after the call, or every delivery (thirty a second while recording) stays for good.
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        webkit_web_view_call_async_javascript_function(
            w->view_, "return window.__ZIRV_DELIVER__ ? window.__ZIRV_DELIVER__(g, h, e, i, p) : false;", -1, args,
            nullptr, nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(args);
    }
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    Result<std::string> body = err("not found");
    if (is_app_uri(uri) && ctx_.assets) {
        if (path.empty() || path == "/") path = "/index.html";
        body = ctx_.assets->load(path);
    }
    bool found = body.ok();
    std::string content = found ? std::move(*body) : std::string("Not Found");
    gsize size = content.size();
    GBytes* bytes = g_bytes_new(content.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    std::string type = found ? std::string(content_type_for(path)) : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkApp::on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply goes back to the page on the main thread whenever the responder is answered.
    webkit_script_message_reply_ref(reply);
    // The answer must be a value of the JavaScript context the message came from: a value of any
    // other context handed to the reply corrupts WebKit's heap (the program dies some hundred
    // replies later). The message value keeps that context alive until the answer is made.
    g_object_ref(value);
    std::string label = window.label();
    Responder responder([this, reply, value](bool ok, std::string json) {
        auto answer = [reply, value, ok, json = std::move(json)] {
            std::string text = (ok ? "1" : "0") + json;
            JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
        };
        if (on_main_thread()) answer();
        else post_to_main(std::move(answer));
    });

    BridgeRequest req;
    req.window_label = label;
    const char* page_uri = window.view_ ? webkit_web_view_get_uri(window.view_) : nullptr;
    req.local_origin = page_uri && is_app_uri(page_uri);
    if (!jsc_value_is_string(value)) {
        responder.reject_text("malformed call");
        return;
    }
    // The arguments go on as the text the page sent: the command's own reader sees every key the
    // page gave, and no general parser walks their nesting.
    auto msg = read_page_message(page_text(value));
    if (!msg) {
        responder.reject_text("malformed call");
        return;
    }
    req.command = std::move(msg->command);
    req.page = std::move(msg->page);
    req.args_json = std::move(msg->args_json);
    bridge_.handle(*this, std::move(req), std::move(responder));
}

}  // namespace zirv::shell::gtk
