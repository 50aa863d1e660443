// Files dragged onto the window from outside reach the page as events with their paths
// ("orvelo://drag-enter", "-over", "-drop", "-leave"); drags inside the page stay the page's own.
#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

using json = nlohmann::json;

bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;  // started inside this program
  // Atoms are interned, so comparing them by value is enough and the lookup is done once.
  static GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

std::vector<std::string> paths_of(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u)
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  g_strfreev(uris);
  return paths;
}

// Widget coordinates are multiplied by the window scale: (100, 40) at scale 2 is sent as (200,
// 80).
json position(DesktopApp& app, int x, int y) {
  const int s = app.scale();
  return {{"x", x * s}, {"y", y * s}};
}

void finish_drop(DesktopApp& app, GdkDragContext* context, guint time) {
  auto& d = app.drag();
  app.emit("orvelo://drag-drop", json{{"paths", d.paths}, {"position", position(app, d.x, d.y)}}.dump());
  // Reports success without asking the source to delete its data, as the drop is a copy. The state
  // is cleared only after the event has read the paths from it.
  gtk_drag_finish(context, TRUE, FALSE, time);
  d = {};
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  // FALSE leaves the drag to the web view's own handling.
  if (!is_file_drag(context)) return FALSE;
  auto& d = app.drag();
  // Motion after a leave means the pointer came back, so the pending leave event is cancelled.
  if (d.leave_source) {
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  d.x = x;
  d.y = y;
  // The first motion emits nothing itself: it asks for the paths, and on_data_received sends
  // drag-enter once they arrive.
  if (!d.active) {
    d.active = true;
    d.data_requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    app.emit("orvelo://drag-over", json{{"position", position(app, x, y)}}.dump());
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                      gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  auto& d = app.drag();
  if (!d.active || !is_file_drag(context)) return;
  // Keeps the web view's default handler from processing the same data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (d.data_requested) {
    d.data_requested = false;
    d.paths = paths_of(data);
    // When the drop came before the paths, drag-enter is skipped and the drop event below delivers
    // them.
    if (!d.dropping) {
      app.emit("orvelo://drag-enter", json{{"paths", d.paths}, {"position", position(app, d.x, d.y)}}.dump());
      return;
    }
  }
  if (d.dropping) finish_drop(app, context, time);
}

// GTK reports a leave right before every drop: the leave is sent only when no drop follows.
void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  auto& d = app.drag();
  if (!d.active || !is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (d.leave_source) g_source_remove(d.leave_source);
  // Waits 100 ms before believing the leave; on_motion or on_drop removes the timer if either
  // comes first.
  d.leave_source = g_timeout_add(
      100,
      [](gpointer q) -> gboolean {
        auto& a = *static_cast<DesktopApp*>(q);
        // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten or a later
        // handler would try to remove it again.
        a.drag().leave_source = 0;
        if (!a.drag().dropping) {
          a.drag() = {};
          a.emit("orvelo://drag-leave", "null");
        }
        return G_SOURCE_REMOVE;
      },
      &app);
}

// Three cases: paths already here, finish now; request still pending, on_data_received finishes;
// no motion seen, request them first.
gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& app = *static_cast<DesktopApp*>(p);
  auto& d = app.drag();
  if (!is_file_drag(context)) return FALSE;
  if (d.leave_source) {
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  // Set before any request for data, because on_data_received reads this flag to tell a drop from
  // an enter.
  d.dropping = true;
  d.x = x;
  d.y = y;
  const bool had_motion = d.active;
  // on_data_received ignores data for an inactive drag, so a drop without motion must activate it
  // too.
  d.active = true;
  if (!had_motion && !d.data_requested) {
    d.data_requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (!d.data_requested) {
    finish_drop(app, context, time);  // the paths came with the first motion
  }
  return TRUE;
}

}  // namespace

// The view must already exist, and `app` must outlive it, since the handlers keep a raw pointer.
void connect_drag_drop(DesktopApp& app) {
  GtkWidget* view = GTK_WIDGET(app.view());
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &app);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), &app);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &app);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &app);
}

}  // namespace orvelo::platform
