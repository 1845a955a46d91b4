/* The floor of the window's start-up: a GTK window with one WebKit view that
 * shows an empty page, nothing else. Prints the CLOCK_MONOTONIC time in
 * milliseconds once the empty page has been painted, then quits.
 * Built by first_rows.mjs with the WebKitGTK development package:
 *   cc bare_webkit.c $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void painted(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  printf("painted %.3f\n", now_ms());
  fflush(stdout);
  gtk_main_quit();
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  /* The promise settles after the frame that draws the page. */
  static const char script[] =
      "await new Promise(r => requestAnimationFrame(() => { const c = new MessageChannel();"
      " c.port1.onmessage = r; c.port2.postMessage(0); })); return 1;";
  webkit_web_view_call_async_javascript_function(view, script, -1, NULL, NULL, NULL, NULL, painted, NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
