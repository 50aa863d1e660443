/*
 * Owns the GTK window, its web view and the process's main loop. Builder::build() checks for a
 * display, constructs the app and lets create_windows() set up the command router, the window and
 * the first page load; run() then turns the loop and ends the process itself. GTK signals pass
 * through small callbacks into window_event(), which hands them to the program's handler and, for
 * a resize, to the page as well. Events for the page go through emit(), which moves to the main
 * thread before it looks at the listeners or the view. Both window_ and view_ become null once the
 * window is destroyed.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/answer.h"
#include "core/known_folders.h"
#include "platform/linux/answer_ring_owner.h"
#include "platform/linux/desktop_app.h"
#include "shell/exit_guard.h"

namespace orvelo::platform {
namespace {

std::filesystem::path own_executable() {
  char buf[PATH_MAX];
  // readlink() writes no terminator, so one byte of the buffer is held back for it. A failure
  // gives an empty path, which resource_dir() and the restart in run() take as "unknown".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// Maps 0..255 to the 0..1 range GDK uses: 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA to_gdk(Rgba8 c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// TRUE stops GTK's default handling, which would destroy the window. A program handler that
// returns true for CloseRequested therefore keeps the window open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  return static_cast<DesktopApp*>(p)->window_event(WindowEvent::CloseRequested) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer p) {
  static_cast<DesktopApp*>(p)->window_event(WindowEvent::Destroyed);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* app = static_cast<DesktopApp*>(p);
  // GTK sends configure events for moves too, so the last size is kept and only a change counts as
  // a resize. Starting at -1 lets the first event through.
  static int last_w = -1, last_h = -1;
  if (e->width != last_w || e->height != last_h) {
    last_w = e->width;
    last_h = e->height;
    app->window_event(WindowEvent::Resized);
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer p) {
  static_cast<DesktopApp*>(p)->window_event(e->in ? WindowEvent::Focused : WindowEvent::Unfocused);
  return FALSE;
}

// Paints the window's background colour under the web view.
gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer p) {
  const Rgba8 c = static_cast<DesktopApp*>(p)->background();
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  // SOURCE replaces the pixels together with their alpha. The default OVER would blend instead,
  // and a colour with alpha 0 would then change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

}  // namespace

// Flushes both streams by hand because _exit() skips the stdio flush as well as exit handlers and
// static destructors.
void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Called on the thread that already owns the main context, this runs fn before returning; from
  // another thread it queues fn for the loop. The last callback frees the heap copy after the run.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

DesktopApp::DesktopApp(AppContext ctx, InvokeHandler invoke, WindowEventHandler window_events, SetupHandler setup)
    : ctx_(std::move(ctx)),
      router_(ctx_),
      scope_(ctx_.capability.fs_allow),
      invoke_(std::move(invoke)),
      window_events_(std::move(window_events)),
      setup_(std::move(setup)),
      exe_path_(own_executable()) {}

DesktopApp::~DesktopApp() {
  if (web_context_) g_object_unref(web_context_);
}

// The payload goes into the script unquoted, so it must already be valid JSON; only the name is
// quoted here. View and listeners are looked up when the closure runs, since either may have
// changed since the call. The closure keeps a bare `this`, so the app has to outlive it.
void DesktopApp::emit(std::string_view event, std::string payload_json) {
  std::string name(event);
  run_on_main([this, name = std::move(name), payload = std::move(payload_json)] {
    if (!view_ || !is_listened(name)) return;
    const std::string script =
        "window.__orveloEvent&&window.__orveloEvent(" + json_quote(name) + "," + payload + ")";
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void DesktopApp::allow_fs_scope(const std::filesystem::path& dir) { scope_.allow(dir); }

std::optional<std::filesystem::path> DesktopApp::resource_dir() const {
  if (exe_path_.empty()) return std::nullopt;
  return exe_path_.parent_path();
}

int DesktopApp::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

std::optional<std::string> DesktopApp::create_windows(const std::vector<FacilityFactory>& facilities) {
  // Both sets of facilities are in the router before the page starts to load at the end of this
  // method, so its first call already finds them.
  for (FacilityFactory f : {window_facility, webview_facility, event_facility, app_facility}) router_.add(f(*this));
  for (FacilityFactory f : facilities) router_.add(f(*this));

  const WindowConfig* w = ctx_.window("main");
  if (!w) return "the application context has no window \"main\"";
  label_ = w->label;
  background_ = w->background;

  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", w->theme == "dark", nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w->title.c_str());
  gtk_window_set_default_size(window_, w->width, w->height);
  GdkGeometry geometry{};
  geometry.min_width = w->min_width;
  geometry.min_height = w->min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (w->centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, w->decorations);
  gtk_window_set_resizable(window_, w->resizable);
  gtk_window_set_deletable(window_, w->closable);
  gtk_window_set_accept_focus(window_, w->focus);
  gtk_window_set_focus_on_map(window_, w->focus);
  // The visual has to be chosen before the window is realized, which happens when it is shown.
  // App-paintable keeps the theme from drawing its own background, leaving that to on_draw. On a
  // screen with no RGBA visual the default one stays.
  if (w->transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
  }
  // The pixel data must match the stated size at four bytes a pixel, so a 32 by 32 icon needs
  // exactly 4096 bytes; with another length the icon is skipped.
  if (ctx_.default_window_icon.rgba.size() ==
      size_t(ctx_.default_window_icon.width) * ctx_.default_window_icon.height * 4) {
    const WindowIcon& icon = ctx_.default_window_icon;
    // The pixbuf borrows the icon's pixels without copying them, and no release function is given
    // because ctx_ keeps owning them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  view_ = create_web_view(*this, &web_context_);
  if (!view_) return "the web view could not be created";
  // Before the first load, so the view's first frame is the window's colour, not WebKit's white.
  const GdkRGBA background = to_gdk(w->background);
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (w->drag_drop) connect_drag_drop(*this);

  // Connected before the window is shown, so the first configure and focus events are not missed.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);

  if (w->maximized) gtk_window_maximize(window_);
  if (w->fullscreen) gtk_window_fullscreen(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (!w->visible) gtk_widget_hide(GTK_WIDGET(window_));
  if (w->focus) gtk_window_present(window_);

  // A development URL replaces the whole address, including the window's own path.
  const std::string url = ctx_.dev_url.empty() ? ctx_.origin() + w->url : ctx_.dev_url;
  webkit_web_view_load_uri(view_, url.c_str());
  return std::nullopt;
}

// The result matters for CloseRequested alone, where true means "keep the window"; without a
// handler the window closes.
bool DesktopApp::window_event(WindowEvent e) {
  switch (e) {
    case WindowEvent::CloseRequested:
      return window_events_ && window_events_(*this, label_, e);
    case WindowEvent::Destroyed:
      // The handler runs while window_ and view_ are still set; code that comes later finds them
      // null.
      if (window_events_) window_events_(*this, label_, e);
      view_ = nullptr;
      window_ = nullptr;
      gtk_main_quit();  // the last window is gone
      return false;
    case WindowEvent::Resized:
      if (window_) {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        // GTK reports logical pixels, the page gets device pixels: 800 by 600 at scale 2 is sent
        // as 1600 by 1200.
        const int s = scale();
        nlohmann::json size{{"width", w * s}, {"height", h * s}};
        emit("orvelo://resize", size.dump());
      }
      [[fallthrough]];
    default:
      if (window_events_) window_events_(*this, label_, e);
      return false;
  }
}

// Works like the close button: it raises delete-event, so the program's handler can still refuse.
void DesktopApp::close_window() {
  if (window_) gtk_window_close(window_);
}

// Skips the CloseRequested question and leads straight to Destroyed.
void DesktopApp::destroy_window() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void DesktopApp::set_background(Rgba8 c) {
  background_ = c;
  if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void DesktopApp::set_webview_background(Rgba8 c) {
  if (!view_) return;
  const GdkRGBA rgba = to_gdk(c);
  webkit_web_view_set_background_color(view_, &rgba);
}

// Only notes the wish and ends the loop; run() does the restart afterwards. With a window open,
// its destruction quits the loop through window_event().
void DesktopApp::request_restart() {
  restart_ = true;
  if (window_)
    destroy_window();
  else
    gtk_main_quit();
}

// Several ids may name the same event, so it counts as listened to until the last of them is
// removed.
uint32_t DesktopApp::add_listener(const std::string& event) {
  const uint32_t id = next_listener_++;
  listeners_[id] = event;
  return id;
}

void DesktopApp::remove_listener(uint32_t id) { listeners_.erase(id); }

bool DesktopApp::is_listened(const std::string& event) const {
  for (const auto& [id, name] : listeners_)
    if (name == event) return true;
  return false;
}

// A crashed or reloaded page takes its listeners and exit-guard flags with it; otherwise a window whose page set the dirty flag could never close again.
void DesktopApp::on_web_process_gone() { ring_.reset(); }

void DesktopApp::on_page_reset() {
  reset_exit_guard();
  listeners_.clear();
}

// Does not return to its caller: it ends in execv() or _exit().
void DesktopApp::run(RunEventHandler on_run_event) {
  struct Ready {
    DesktopApp* app;
    RunEventHandler* handler;
  };
  // The idle callback receives just a pointer. The handler it leads to is this method's parameter,
  // which stays alive while gtk_main() runs below.
  static Ready ready;
  ready = {this, &on_run_event};
  // The setup hook runs first thing once the loop turns, before any message from the page.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Ready*>(p);
        if (r->app->setup_) {
          // An empty string means success; other text ends the process with status 101.
          std::string err = r->app->setup_(*r->app);
          if (!err.empty()) fatal("Failed to setup app: " + err);
        }
        if (*r->handler) (*r->handler)(*r->app, RunEvent::Ready);
        return G_SOURCE_REMOVE;
      },
      &ready, nullptr);
  gtk_main();

  if (on_run_event) {
    on_run_event(*this, RunEvent::ExitRequested);
    on_run_event(*this, RunEvent::Exit);
  }
  // Neither execv() nor _exit() writes out buffered output, so it has to happen here.
  std::fflush(stdout);
  std::fflush(stderr);
  if (restart_ && !exe_path_.empty()) {
    // The installed binary by its path, so an updated file is the one that starts.
    std::string exe = exe_path_.string();
    // The new process gets its own path as the sole argument; the original command line is not
    // passed on. execv() returns only on failure.
    char* argv[] = {exe.data(), nullptr};
    ::execv(exe.c_str(), argv);
    std::fprintf(stderr, "restart of %s failed: %s\n", exe.c_str(), std::strerror(errno));
    _exit(1);
  }
  // Detached workers (export, loading card) may still run: no static destructors after this.
  _exit(0);
}

Expected<std::unique_ptr<DesktopApp>> Builder::build(AppContext ctx) {
  // Set before GTK starts, because GTK derives the window class from the program name. The product
  // name is read before ctx is moved into the app.
  g_set_prgname("orvelo");
  g_set_application_name(ctx.package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto app = std::make_unique<DesktopApp>(std::move(ctx), invoke_, window_events_, setup_);
  if (auto err = app->create_windows(facilities_)) return fail(*err);
  return app;
}

}  // namespace orvelo::platform
