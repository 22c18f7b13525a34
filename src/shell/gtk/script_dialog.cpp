#include "shell/gtk/script_dialog.h"

#include <gtk/gtk.h>

namespace zirv::shell {

namespace {

// The page waits for the answer; the dialog runs on the main loop without a nested one, and the
// answer goes back when the user responds (OK, Cancel, Escape or closing the dialog).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer title) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and the leave-page question are not used by the page: the web view's own boxes.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), static_cast<const char*>(title));
    // As in a browser: Enter answers OK, Escape cancels.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* asked = static_cast<WebKitScriptDialog*>(data);
                         if (webkit_script_dialog_get_dialog_type(asked) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
                         webkit_script_dialog_close(asked);
                         webkit_script_dialog_unref(asked);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

}  // namespace

void use_program_dialogs(WebKitWebView* view, const std::string& title) {
    g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), g_strdup(title.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
}

}  // namespace zirv::shell
