/* A GTK module loaded into the real desktop program (GTK_MODULES) by the desktop smoke test.
 * It waits for the window, checks it through GTK and the X server, drives the page through
 * the web view's own script calls, and closes the window the way a window manager does.
 * Report lines ("PASS name" / "FAIL name: detail") go to $ORVELO_SMOKE_REPORT.
 *   $ORVELO_SMOKE_PHASE  "first": window, page, bridge, close guard, reload, screenshot, close
 *                        "second": local storage kept, restart; after the restart (same process,
 *                        new image): a web process crash resets the guard, close
 *   $ORVELO_SMOKE_DIR    scratch folder (in the page's scope) for the read test and screenshot
 *                        "script": the page's own "script" step (from $ORVELO_SMOKE_JS, with
 *                        the scratch folder as its argument) reports its lines, then close
 *                        "gates" / "gates-clean": the exit dialog (see gates_plan below)
 *                        "editing": a photo opened and edited from the page's controls, the
 *                        window resized (see editing_plan below)
 *                        "twoPhotos": a large and a small photo opened and developed (see
 *                        two_photos_plan below; the second one is $ORVELO_SMOKE_FILE2)
 *   $ORVELO_SMOKE_JS     tests/desktop/smoke-page.js (or the page steps of the "script" phase)
 *   $ORVELO_SMOKE_TOKEN  a value written to local storage in the first phase, read in the second
 *   $ORVELO_SMOKE_FILE / $ORVELO_SMOKE_PROJECT  the photo and the project file of the documents runs
 *   $ORVELO_SMOKE_SAVE_AS  paths (separated by ':') that answer the program's save dialogs in
 *                        order; a save dialog beyond them is cancelled */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static FILE *report;
static GtkWindow *window;
static WebKitWebView *view;
static char *page_js;
static const char *phase;
static const char *scratch;
static const char *token;

typedef void (*Answer)(const char *text);

static void line(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
static void line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(report, fmt, ap);
  va_end(ap);
  fputc('\n', report);
  fflush(report);
}

static void check(const char *name, gboolean ok, const char *detail) {
  if (ok)
    line("PASS %s", name);
  else
    line("FAIL %s: %s", name, detail ? detail : "");
}

/* The plan: steps run one after another; each calls next() when it is done. */
typedef void (*Step)(void);
static const Step *plan;
static int plan_at;
static gboolean run_next(gpointer p) {
  (void)p;
  Step s = plan[plan_at++];
  if (s)
    s();
  else
    line("DONE");
  return G_SOURCE_REMOVE;
}
static void next_after(guint ms) { g_timeout_add(ms, run_next, NULL); }
static void next(void) { next_after(0); }
/* A failed wait: the rest cannot run; end the program so the test does not wait in vain. */
static void stop(void) {
  line("DONE");
  fflush(report);
  _exit(3);
}

/* --- page steps -------------------------------------------------------------------------- */

typedef struct {
  Answer answer;
} JsCall;

static void js_done(GObject *obj, GAsyncResult *res, gpointer p) {
  JsCall *c = p;
  GError *err = NULL;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  char *text = NULL;
  if (v) {
    text = jsc_value_to_string(v);
    g_object_unref(v);
  } else {
    text = g_strdup_printf("FAIL script: %s", err ? err->message : "?");
    g_clear_error(&err);
  }
  c->answer(text);
  g_free(text);
  g_free(c);
}

static void page_step(const char *step, const char *arg, Answer answer) {
  GVariantDict d;
  g_variant_dict_init(&d, NULL);
  g_variant_dict_insert(&d, "step", "s", step);
  g_variant_dict_insert(&d, "arg", "s", arg ? arg : "");
  JsCall *c = g_new0(JsCall, 1);
  c->answer = answer;
  webkit_web_view_call_async_javascript_function(view, page_js, -1, g_variant_dict_end(&d), NULL, NULL, NULL, js_done, c);
}

/* Answers of steps that check: their lines go to the report, then the plan goes on. */
static void report_and_next(const char *text) {
  line("%s", text);
  next();
}

/* Polls a page step until it answers "yes". */
static const char *wait_step, *wait_arg, *wait_name;
static int wait_tries;
static void wait_poll(void);
static gboolean wait_poll_cb(gpointer p) {
  (void)p;
  wait_poll();
  return G_SOURCE_REMOVE;
}
static void wait_answer(const char *text) {
  if (strcmp(text, "yes") == 0) {
    line("PASS %s", wait_name);
    return next();
  }
  if (--wait_tries <= 0) {
    line("FAIL %s: timed out (%s)", wait_name, text);
    /* What the view was doing: a page still loading, another address or a gone web process. */
    line("INFO view at %s, %s, web process %s", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "(none)",
         webkit_web_view_is_loading(view) ? "loading" : "not loading",
         webkit_web_view_get_is_web_process_responsive(view) ? "responsive" : "not responsive");
    return stop();
  }
  g_timeout_add(200, wait_poll_cb, NULL);
}
static void wait_poll(void) { page_step(wait_step, wait_arg, wait_answer); }
static void wait_for(const char *name, const char *step, const char *arg, int seconds) {
  wait_name = name;
  wait_step = step;
  wait_arg = arg;
  wait_tries = seconds * 5;
  wait_poll();
}

/* --- window checks through GTK and the X server -------------------------------------------- */

static Display *xdisplay(void) { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
static Window xid(void) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))); }

/* What a window manager sends when the user closes a window. */
static void send_close_request(void) {
  Display *d = xdisplay();
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid();
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, xid(), False, NoEventMask, &ev);
  XFlush(d);
}

static void check_window(void) {
  Display *d = xdisplay();
  Window w = xid();
  char detail[256];

  int gw = 0, gh = 0;
  gtk_window_get_size(window, &gw, &gh);
  snprintf(detail, sizeof detail, "%dx%d", gw, gh);
  check("window-size", gw == 1440 && gh == 900, detail);
  check("window-title", g_strcmp0(gtk_window_get_title(window), "Orvelo") == 0, gtk_window_get_title(window));

  XWindowAttributes attr;
  XGetWindowAttributes(d, w, &attr);
  snprintf(detail, sizeof detail, "%dx%d depth %d", attr.width, attr.height, attr.depth);
  check("x-window-size", attr.width == 1440 && attr.height == 900, detail);
  check("x-window-argb-visual", attr.depth == 32, detail);

  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  const int sw = WidthOfScreen(DefaultScreenOfDisplay(d)), sh = HeightOfScreen(DefaultScreenOfDisplay(d));
  snprintf(detail, sizeof detail, "at %d,%d on %dx%d", x, y, sw, sh);
  check("window-centred", abs(x - (sw - 1440) / 2) <= 1 && abs(y - (sh - 900) / 2) <= 1, detail);

  XSizeHints hints;
  long supplied = 0;
  memset(&hints, 0, sizeof hints);
  XGetWMNormalHints(d, w, &hints, &supplied);
  snprintf(detail, sizeof detail, "flags %lx min %dx%d", hints.flags, hints.min_width, hints.min_height);
  check("window-min-size", (hints.flags & PMinSize) && hints.min_width == 800 && hints.min_height == 600, detail);

  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False), type;
  int format;
  unsigned long n = 0, rest = 0;
  unsigned char *data = NULL;
  gboolean undecorated = FALSE;
  if (XGetWindowProperty(d, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &n, &rest, &data) == Success && data &&
      n >= 3) {
    long *v = (long *)data;
    undecorated = (v[0] & 2) && v[2] == 0; /* MWM_HINTS_DECORATIONS set, no decorations */
    snprintf(detail, sizeof detail, "flags %ld decorations %ld", v[0], v[2]);
  } else {
    snprintf(detail, sizeof detail, "no _MOTIF_WM_HINTS");
  }
  if (data) XFree(data);
  check("window-undecorated", undecorated && !gtk_window_get_decorated(window), detail);
}

/* --- screenshot ---------------------------------------------------------------------------- */

static void snapshot_done(GObject *obj, GAsyncResult *res, gpointer p) {
  (void)p;
  GError *err = NULL;
  cairo_surface_t *s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!s) {
    line("FAIL screenshot-not-blank: %s", err ? err->message : "?");
    g_clear_error(&err);
    return next();
  }
  char *path = g_build_filename(scratch, "screenshot.png", NULL);
  cairo_surface_flush(s);
  cairo_surface_write_to_png(s, path);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char *px = cairo_image_surface_get_data(s);
  /* Not blank: many colours, light and dark ones. */
  GHashTable *colours = g_hash_table_new(g_direct_hash, g_direct_equal);
  int light = 0, dark = 0;
  for (int yy = 0; yy < h; yy += 3)
    for (int xx = 0; xx < w; xx += 3) {
      guint32 c = *(const guint32 *)(px + yy * stride + xx * 4);
      g_hash_table_add(colours, GUINT_TO_POINTER(c & 0xffffff));
      const int lum = (int)(((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255)) / 3;
      if (lum > 200) light++;
      if (lum < 60) dark++;
    }
  char detail[128];
  snprintf(detail, sizeof detail, "%dx%d, %u colours, %d light, %d dark", w, h, g_hash_table_size(colours), light, dark);
  check("screenshot-not-blank", g_hash_table_size(colours) > 50 && light > 0 && dark > 0, detail);
  line("INFO screenshot %s", path);
  g_hash_table_destroy(colours);
  g_free(path);
  cairo_surface_destroy(s);
  next();
}

/* --- steps --------------------------------------------------------------------------------- */

static void s_ready(void) { wait_for("page-ready", "ready", NULL, 30); }
static void s_window(void) {
  check_window();
  next();
}
static void s_progress(void) { wait_for("loading-progress-event", "progress", "15", 20); }
static void s_page(void) { page_step("page", NULL, report_and_next); }
static void s_bridge(void) {
  char *file = g_build_filename(scratch, "read-me.txt", NULL);
  g_file_set_contents(file, "in scope", -1, NULL);
  char *arg = g_strdup_printf("[\"%s\",\"in scope\"]", file);
  page_step("bridge", arg, report_and_next);
  g_free(arg);
  g_free(file);
}
static void s_stayed(void) { page_step("stayed", NULL, report_and_next); }
static void s_only_window(void) {
  GList *tops = gtk_window_list_toplevels();
  int visible = 0;
  for (GList *l = tops; l; l = l->next)
    if (gtk_widget_get_visible(l->data)) visible++;
  g_list_free(tops);
  char detail[64];
  snprintf(detail, sizeof detail, "%d visible windows", visible);
  check("new-window-refused", visible == 1, detail);
  next();
}
static void s_dirty(void) { page_step("dirty", token, report_and_next); }
static void s_close_request(void) {
  send_close_request();
  next_after(1500);
}
static void s_still_open(void) {
  check("close-blocked-while-dirty", GTK_IS_WINDOW(window) && gtk_widget_get_visible(GTK_WIDGET(window)), "the window went away");
  next();
}
static void s_one_confirm(void) { page_step("confirms", "1", report_and_next); }
static void s_two_confirms(void) { page_step("confirms", "2", report_and_next); }
static void s_screenshot(void) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, snapshot_done, NULL);
}
static void s_reload(void) {
  /* Watched from its first script: the fresh load must cause no policy violation. Starting a
   * new page must also clear the dirty flag set above. */
  WebKitUserContentManager *ucm = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript *s = webkit_user_script_new(
      "window.__smokeViolations = [];"
      "document.addEventListener('securitypolicyviolation',"
      " e => window.__smokeViolations.push(e.violatedDirective + ' ' + e.blockedURI));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
  webkit_web_view_reload(view);
  next_after(300);
}
static void s_ready_again(void) { wait_for("page-ready-after-reload", "ready", NULL, 30); }
static void s_policy(void) { page_step("policy", NULL, report_and_next); }
static void report_lines_only(const char *text) { line("%s", text); }
static void ignore_and_next(const char *text) {
  (void)text;
  next_after(500);
}
static void s_ask(void) { page_step("ask", NULL, ignore_and_next); }
static void s_answer_dialog(void) {
  GList *tops = gtk_window_list_toplevels();
  GtkWidget *dialog = NULL;
  for (GList *l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(l->data)) dialog = l->data;
  g_list_free(tops);
  if (!dialog) {
    line("FAIL dialog-shown: no message dialog");
    return next();
  }
  char *text = NULL;
  g_object_get(dialog, "text", &text, NULL);
  check("dialog-shown",
        g_strcmp0(text, "Smoke question?") == 0 && g_strcmp0(gtk_window_get_title(GTK_WINDOW(dialog)), "Smoke") == 0 &&
            gtk_window_get_transient_for(GTK_WINDOW(dialog)) == window,
        text);
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  next();
}
static void s_answered(void) { page_step("answered", NULL, report_and_next); }
/* The last step: the process must now exit by itself with status 0. */
static void s_close_clean(void) {
  line("INFO closing");
  line("DONE");
  send_close_request();
}
static void s_persisted(void) { page_step("persisted", token, report_and_next); }
static void s_dirty_again(void) { page_step("dirtyAgain", NULL, report_and_next); }
static void s_crash(void) {
  webkit_web_view_terminate_web_process(view);
  next_after(1000);
}

static char *restart_marker(void) { return g_build_filename(scratch, "restarted-from", NULL); }
static void s_restart(void) {
  char *marker = restart_marker();
  char *pid = g_strdup_printf("%d", (int)getpid());
  g_file_set_contents(marker, pid, -1, NULL);
  g_free(pid);
  g_free(marker);
  line("INFO restarting");
  page_step("restart", NULL, report_lines_only);
}
static void s_same_process(void) {
  char *marker = restart_marker(), *before = NULL;
  g_file_get_contents(marker, &before, NULL, NULL);
  char now[32];
  snprintf(now, sizeof now, "%d", (int)getpid());
  check("restart-replaced-the-image", before && strcmp(before, now) == 0, before);
  g_unlink(marker);
  g_free(before);
  g_free(marker);
  next();
}

static const Step first_plan[] = {s_ready, s_window, s_progress, s_page, s_bridge, s_stayed, s_only_window, s_dirty,
                                  s_close_request, s_still_open, s_one_confirm, s_close_request, s_two_confirms,
                                  s_screenshot, s_reload, s_ready_again, s_policy, s_ask, s_answer_dialog, s_answered,
                                  s_close_clean, NULL};
static const Step second_plan[] = {s_ready, s_persisted, s_restart, NULL};
static void s_script(void) { page_step("script", scratch, report_and_next); }
static const Step script_plan[] = {s_ready, s_script, s_close_clean, NULL};
static const Step restarted_plan[] = {s_ready, s_same_process, s_dirty_again, s_crash, s_close_clean, NULL};

/* The documents run: the File menu's open dialog is answered with $ORVELO_SMOKE_FILE, the page
 * edits the photo and waits for its autosave, the window is closed through the exit guard; the
 * second run ("documentsAgain") finds the session restored. */
static int chooser_tries;
static const char *chooser_label; /* report names: "<label>-dialog-shown", "<label>-dialog-selected" */
static const char *chooser_path;
static gboolean accept_file_chooser(gpointer p) {
  char *chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p));
  char name[64];
  snprintf(name, sizeof name, "%s-dialog-selected", chooser_label);
  check(name, chosen && g_strcmp0(chosen, chooser_path) == 0, chosen);
  g_free(chosen);
  gtk_dialog_response(GTK_DIALOG(p), GTK_RESPONSE_ACCEPT);
  next();
  return G_SOURCE_REMOVE;
}
static gboolean answer_file_chooser(gpointer p) {
  (void)p;
  GList *tops = gtk_window_list_toplevels();
  GtkWidget *chooser = NULL;
  for (GList *l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(l->data)) chooser = l->data;
  g_list_free(tops);
  char name[64];
  snprintf(name, sizeof name, "%s-dialog-shown", chooser_label);
  if (!chooser) {
    if (--chooser_tries > 0) return G_SOURCE_CONTINUE;
    line("FAIL %s: no file chooser", name);
    stop();
    return G_SOURCE_REMOVE;
  }
  check(name, gtk_window_get_transient_for(GTK_WINDOW(chooser)) == window, "not transient for the window");
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), chooser_path);
  /* The chooser selects the file once its folder has loaded. */
  g_timeout_add(1500, accept_file_chooser, chooser);
  return G_SOURCE_REMOVE;
}
static void answer_chooser_with(const char *label, const char *path) {
  chooser_label = label;
  chooser_path = path ? path : "";
  chooser_tries = 50;
  g_timeout_add(200, answer_file_chooser, NULL);
}
static const char *smoke_file_name(void) {
  const char *file = g_getenv("ORVELO_SMOKE_FILE");
  const char *slash = file ? strrchr(file, '/') : NULL;
  return slash ? slash + 1 : "";
}
static void s_doc_fresh(void) { wait_for("documents-fresh-start", "fresh", NULL, 40); }
static void s_doc_open(void) { page_step("openMenu", NULL, report_and_next); }
static void s_doc_answer(void) { answer_chooser_with("file", g_getenv("ORVELO_SMOKE_FILE")); }
static void s_doc_edited(void) { page_step("edited", smoke_file_name(), report_and_next); }
static void s_doc_close(void) {
  line("DONE");
  send_close_request();
  page_step("exit", NULL, report_lines_only);
}
static void s_doc_restored(void) { page_step("restored", smoke_file_name(), report_and_next); }
/* The restored tab through a project ($ORVELO_SMOKE_PROJECT, also the answer of the save dialog):
 * saved, loaded again, and its photo opened into it. */
static void s_doc_save_project(void) { page_step("saveProjectMenu", NULL, report_and_next); }
/* The written project holds the waiting tab as its path without a document. */
static int project_tries;
static gboolean check_project_file(gpointer p) {
  (void)p;
  char *text = NULL;
  gsize len = 0;
  if (!g_file_get_contents(g_getenv("ORVELO_SMOKE_PROJECT"), &text, &len, NULL) || len == 0) {
    g_free(text);
    if (--project_tries > 0) return G_SOURCE_CONTINUE;
    line("FAIL project-saved: no project file");
    next();
    return G_SOURCE_REMOVE;
  }
  line("PASS project-saved");
  char *path = g_strdup_printf("\"filePath\":\"%s\"", g_getenv("ORVELO_SMOKE_FILE"));
  const gboolean ok = strstr(text, path) && strstr(text, "\"fabricSnapshot\":null") && !strstr(text, "\"fabricSnapshot\":{");
  char detail[200];
  snprintf(detail, sizeof detail, "%.190s", text);
  check("project-tab-is-a-path", ok, detail);
  g_free(path);
  g_free(text);
  page_step("savedClean", smoke_file_name(), report_and_next);
  return G_SOURCE_REMOVE;
}
static void s_doc_project_saved(void) {
  project_tries = 100;
  g_timeout_add(200, check_project_file, NULL);
}
static void s_doc_load_project(void) { page_step("openProjectMenu", NULL, report_and_next); }
static void s_doc_answer_project(void) { answer_chooser_with("project", g_getenv("ORVELO_SMOKE_PROJECT")); }
static void s_doc_project_loaded(void) { page_step("projectLoaded", NULL, report_and_next); }
static void s_doc_reloaded(void) { page_step("reloaded", smoke_file_name(), report_and_next); }
static void s_doc_update_box(void) { page_step("updateBox", NULL, report_and_next); }
/* The failed update check's amber box (#fbbf24) as the window shows it: inside its top-right quarter. */
static void update_shot_done(GObject *obj, GAsyncResult *res, gpointer p) {
  (void)p;
  GError *err = NULL;
  cairo_surface_t *s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!s) {
    line("FAIL update-box-on-screen: %s", err ? err->message : "?");
    g_clear_error(&err);
    return next();
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char *px = cairo_image_surface_get_data(s);
  int count = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int yy = 0; yy < h; yy++)
    for (int xx = 0; xx < w; xx++) {
      const guint32 c = *(const guint32 *)(px + yy * stride + xx * 4);
      const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
      if (abs(r - 251) > 6 || abs(g - 191) > 6 || abs(b - 36) > 6) continue;
      count++;
      if (xx < x0) x0 = xx;
      if (yy < y0) y0 = yy;
      if (xx > x1) x1 = xx;
      if (yy > y1) y1 = yy;
    }
  char *path = g_build_filename(scratch, "update-box.png", NULL);
  cairo_surface_write_to_png(s, path);
  char detail[160];
  snprintf(detail, sizeof detail, "%d amber pixels in %d,%d..%d,%d of %dx%d (%s)", count, x0, y0, x1, y1, w, h, path);
  check("update-box-on-screen", count > 5000 && x0 >= w / 2 && x1 < w && y0 >= 0 && y1 < h / 2, detail);
  g_free(path);
  cairo_surface_destroy(s);
  next();
}
static void s_doc_update_shot(void) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, update_shot_done, NULL);
}
static void s_doc_forget(void) { page_step("forget", NULL, report_and_next); }
static const Step documents_plan[] = {s_ready, s_doc_fresh, s_doc_open, s_doc_answer, s_doc_edited, s_doc_close, NULL};
static const Step documents_again_plan[] = {s_ready,         s_doc_restored,       s_doc_save_project, s_doc_project_saved,
                                            s_doc_load_project, s_doc_answer_project, s_doc_project_loaded, s_doc_open,
                                            s_doc_answer,    s_doc_reloaded,       s_doc_update_box,   s_doc_update_shot,
                                            s_doc_forget,    s_close_clean,        NULL};
/* "editing": a photo opened through the File menu's dialog ($ORVELO_SMOKE_FILE) is edited from
 * the page's own controls (the page's "script" step); then the window is made smaller the way a
 * window manager would, the page checks that the view followed ("resized"), and the window is
 * closed through the exit guard. */
static void s_edit_script(void) { page_step("script", smoke_file_name(), report_and_next); }
static void s_edit_resize(void) {
  gtk_window_resize(window, 1100, 760);
  line("INFO window resized to 1100 x 760");
  next_after(2000);
}
static void s_edit_resized(void) { page_step("resized", NULL, report_and_next); }
static const Step editing_plan[] = {s_ready, s_doc_open, s_doc_answer, s_edit_script, s_edit_resize, s_edit_resized, s_doc_close, NULL};
/* "twoPhotos": a large photo ($ORVELO_SMOKE_FILE) and then a small one ($ORVELO_SMOKE_FILE2), each
 * opened through the File menu's dialog and developed from the page's controls (page steps
 * "large" and "small", which export through the save dialogs); closed through the exit guard. */
static void s_two_large(void) { page_step("large", NULL, report_and_next); }
static void s_two_answer_small(void) { answer_chooser_with("second", g_getenv("ORVELO_SMOKE_FILE2")); }
static void s_two_small(void) { page_step("small", NULL, report_and_next); }
static const Step two_photos_plan[] = {s_ready, s_doc_open, s_doc_answer, s_two_large, s_doc_open, s_two_answer_small, s_two_small, s_doc_close, NULL};
/* "gates": the exit dialog in the real window. A dirty document blocks the close and shows the
 * dialog; Cancel keeps the window; "Save Project & Exit" saves and the program exits by itself.
 * "gates-clean": with nothing dirty a close request ends the program at once. */
static void s_gates_setup(void) { page_step("setup", NULL, report_and_next); }
static void s_gates_dialog(void) { wait_for("exit-dialog-shown", "dialogShown", NULL, 10); }
static void s_gates_cancel(void) { page_step("cancel", NULL, report_and_next); }
static void s_gates_save(void) { page_step("saveAndQuit", NULL, report_and_next); }
static void s_gates_wait_exit(void) {
  line("INFO waiting for the program to exit");
  line("DONE");
}
static const Step gates_plan[] = {s_ready, s_gates_setup, s_close_request, s_still_open, s_gates_dialog, s_gates_cancel,
                                  s_still_open, s_close_request, s_gates_dialog, s_gates_save, s_gates_wait_exit, NULL};
static const Step gates_clean_plan[] = {s_ready, s_close_clean, NULL};

/* --- start --------------------------------------------------------------------------------- */

static gboolean find_window(gpointer p) {
  (void)p;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l && !view; l = l->next) {
    if (!GTK_IS_BIN(l->data)) continue;
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_mapped(l->data)) {
      window = GTK_WINDOW(l->data);
      view = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(tops);
  if (!view) return G_SOURCE_CONTINUE;
  char *marker = restart_marker();
  const gboolean restarted = g_file_test(marker, G_FILE_TEST_EXISTS);
  g_free(marker);
  plan = restarted                         ? restarted_plan
         : strcmp(phase, "second") == 0 ? second_plan
         : strcmp(phase, "script") == 0 ? script_plan
         : strcmp(phase, "documents") == 0 ? documents_plan
         : strcmp(phase, "documentsAgain") == 0 ? documents_again_plan
         : strcmp(phase, "gates") == 0  ? gates_plan
         : strcmp(phase, "editing") == 0 ? editing_plan
         : strcmp(phase, "twoPhotos") == 0 ? two_photos_plan
         : strcmp(phase, "gates-clean") == 0 ? gates_clean_plan
                                        : first_plan;
  if (restarted) line("INFO after the restart");
  plan_at = 0;
  next_after(200);
  return G_SOURCE_REMOVE;
}

/* Save dialogs answered from $ORVELO_SMOKE_SAVE_AS, once each has been shown for a moment. */
static char **save_answers;
static int save_at;
static GtkWidget *save_seen;
static gint64 save_seen_at;
static gboolean answer_save_dialogs(gpointer p) {
  (void)p;
  GList *tops = gtk_window_list_toplevels();
  GtkWidget *found = NULL;
  for (GList *l = tops; l && !found; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(l->data) &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(l->data)) == GTK_FILE_CHOOSER_ACTION_SAVE)
      found = l->data;
  g_list_free(tops);
  if (!found) {
    save_seen = NULL;
    return G_SOURCE_CONTINUE;
  }
  if (found != save_seen) {
    save_seen = found;
    save_seen_at = g_get_monotonic_time();
    return G_SOURCE_CONTINUE;
  }
  if (g_get_monotonic_time() - save_seen_at < 300000) return G_SOURCE_CONTINUE;
  save_seen = NULL;
  const char *path = save_answers[save_at];
  if (!path || !*path) {
    line("INFO cancelled a save dialog");
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
  }
  save_at++;
  char *dir = g_path_get_dirname(path);
  char *base = g_path_get_basename(path);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(found), dir);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(found), base);
  line("INFO answered a save dialog with %s", path);
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
  g_free(dir);
  g_free(base);
  return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
  (void)argc;
  (void)argv;
  /* The web view's helper processes inherit GTK_MODULES too; only the program itself is driven. */
  if (g_strcmp0(g_get_prgname(), "orvelo") != 0) return;
  const char *path = g_getenv("ORVELO_SMOKE_REPORT");
  report = path ? fopen(path, "a") : stderr;
  if (!report) report = stderr;
  phase = g_getenv("ORVELO_SMOKE_PHASE");
  if (!phase) phase = "first";
  scratch = g_getenv("ORVELO_SMOKE_DIR");
  if (!scratch) scratch = g_get_tmp_dir();
  token = g_getenv("ORVELO_SMOKE_TOKEN");
  if (!token) token = "smoke";
  const char *js = g_getenv("ORVELO_SMOKE_JS");
  if (!js || !g_file_get_contents(js, &page_js, NULL, NULL)) {
    line("FAIL setup: cannot read ORVELO_SMOKE_JS");
    return;
  }
  line("INFO smoke module loaded (%s)", phase);
  g_timeout_add(100, find_window, NULL);
  const char *save_as = g_getenv("ORVELO_SMOKE_SAVE_AS");
  if (save_as) {
    save_answers = g_strsplit(save_as, ":", -1);
    g_timeout_add(100, answer_save_dialogs, NULL);
  }
}
