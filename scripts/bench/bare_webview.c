/* The least a WebKitGTK program does: a window with a web view showing a one-line page
 * served from a custom scheme. The idle-memory benchmark compares the program with it. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  static const char page[] = "<!doctype html><p>Hello.</p>";
  GInputStream *stream = g_memory_input_stream_new_from_data(page, strlen(page), NULL);
  webkit_uri_scheme_request_finish(request, stream, strlen(page), "text/html");
  g_object_unref(stream);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
