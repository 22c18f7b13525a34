// A GTK window with one text box for desktop tests, as GTK programs take typed text (through the
// toolkit's input method). It writes the box's whole text to TEXT_FILE at every change (through
// a temporary file, so a reader never sees half of it) and creates TEXT_FILE.ready once the box
// has the keyboard focus.
//   zirv_gtk_text_target TEXT_FILE TITLE
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_file;

void write_text(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const std::string tmp = g_file + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
        std::rename(tmp.c_str(), g_file.c_str());
    }
    g_free(text);
}

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
    if (FILE* f = std::fopen((g_file + ".ready").c_str(), "w")) std::fclose(f);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TEXT_FILE TITLE\n", argv[0]);
        return 2;
    }
    g_file = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(write_text), nullptr);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(focused), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
