// The framework layer's own facilities: window, web view, events and the app's identity.
#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

using json = nlohmann::json;

using ojson = nlohmann::ordered_json;

// GTK measures in logical pixels, while answers to the page are in device pixels: 800 by 600 at
// scale 2 becomes 1600 by 1200. The ordered JSON type keeps the keys in the order written here.
ojson size_json(int w, int h, int s) { return {{"width", w * s}, {"height", h * s}}; }
ojson position_json(int x, int y, int s) { return {{"x", x * s}, {"y", y * s}}; }

// A null monitor becomes JSON null, so callers can pass on a failed lookup unchecked. The factor
// is the monitor's own scale, not the window's, so a monitor at x 1920 with scale 2 reports 3840.
ojson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // The model may be unknown, and "name" is then null rather than an empty string. Both arms are
  // wrapped in ojson because the conditional needs one common type.
  return {{"name", model ? ojson(model) : ojson(nullptr)},
          {"size", size_json(g.width, g.height, s)},
          {"position", position_json(g.x, g.y, s)},
          {"workArea", {{"size", size_json(work.width, work.height, s)}, {"position", position_json(work.x, work.y, s)}}},
          {"scaleFactor", s}};
}

// A window that is not yet realized has no GdkWindow. It then reports no state bits, so the flags
// built on this read as false instead of failing.
GdkWindowState window_state(DesktopApp& app) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window()));
  return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

// Gives null on a display without a seat. Callers then keep the zero coordinates they started
// with.
GdkDevice* pointer(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Window calls name their window; only "main" exists.
FrameworkHandler on_window(DesktopApp& app, std::function<void(FrameworkCall&)> fn) {
  // Guards the window commands. A call without a label means the app's own window; another label,
  // or a window that does not exist, is answered with an error and `fn` is not run. Handlers
  // wrapped here can therefore use app.window() without a null check, and each of them has to
  // reply itself.
  return [&app, fn = std::move(fn)](FrameworkCall& c) {
    const std::string label = opt_arg_text(c.args, "label").value_or(app.window_label());
    if (label != app.window_label() || !app.window()) return c.reply(FrameworkAnswer::error("window not found: " + label));
    fn(c);
  };
}

}  // namespace

// Fills a table of named commands that run later, long after this function has returned. The
// handlers hold `app` by reference and `cfg` as a plain pointer into its context, so both must
// outlive the facility. `cfg` is null when no "main" window is configured, and the handlers that
// use it test for that.
Facility window_facility(DesktopApp& app) {
  Facility f{"window", {}};
  const WindowConfig* cfg = app.context().window("main");
  // Each command of this facility goes through here, and so through the label and window check of
  // on_window. Adding one directly to `f.commands` would lose that check.
  auto add = [&](const char* name, std::function<void(FrameworkCall&)> fn) {
    f.commands.emplace_back(name, on_window(app, std::move(fn)));
  };
  // For yes-or-no queries: `fn` is run at each call, so the answer reflects the window at that
  // moment and not when the table was built.
  auto flag = [&](const char* name, std::function<bool()> fn) {
    add(name, [fn](FrameworkCall& c) { c.reply(FrameworkAnswer::value(fn())); });
  };
  // The shared answer for commands without a result. It captures nothing, so handlers can hold a
  // copy of it.
  auto done = [](FrameworkCall& c) { c.reply(FrameworkAnswer::null()); };

  add("get_all_windows", [&app](FrameworkCall& c) { c.reply(FrameworkAnswer::value(json::array({app.window_label()}))); });
  add("scale_factor", [&app](FrameworkCall& c) { c.reply(FrameworkAnswer::value(app.scale())); });
  add("inner_size", [&app](FrameworkCall& c) {
    int w = 0, h = 0;
    gtk_window_get_size(app.window(), &w, &h);
    c.reply(FrameworkAnswer::ordered(size_json(w, h, app.scale())));
  });
  // The frame extents include the window manager's decorations. Before the window is realized
  // there is no frame to ask about, so the plain window size stands in for it.
  add("outer_size", [&app](FrameworkCall& c) {
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window())))
      gdk_window_get_frame_extents(w, &r);
    else
      gtk_window_get_size(app.window(), &r.width, &r.height);
    c.reply(FrameworkAnswer::ordered(size_json(r.width, r.height, app.scale())));
  });
  // This asks for the origin of the window's own GDK surface, where outer_position takes the
  // corner of the frame around it. Both answer 0, 0 while the window is unrealized.
  add("inner_position", [&app](FrameworkCall& c) {
    int x = 0, y = 0;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window()))) gdk_window_get_origin(w, &x, &y);
    c.reply(FrameworkAnswer::ordered(position_json(x, y, app.scale())));
  });
  add("outer_position", [&app](FrameworkCall& c) {
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window()))) gdk_window_get_frame_extents(w, &r);
    c.reply(FrameworkAnswer::ordered(position_json(r.x, r.y, app.scale())));
  });
  flag("is_fullscreen", [&app] { return (window_state(app) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  flag("is_minimized", [&app] { return (window_state(app) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  flag("is_maximized", [&app] { return gtk_window_is_maximized(app.window()) != FALSE; });
  flag("is_focused", [&app] { return gtk_window_is_active(app.window()) != FALSE; });
  flag("is_decorated", [&app] { return gtk_window_get_decorated(app.window()) != FALSE; });
  flag("is_resizable", [&app] { return gtk_window_get_resizable(app.window()) != FALSE; });
  // This and is_minimizable are answered from the configuration, not from the live window, and are
  // false when there is none.
  flag("is_maximizable", [cfg] { return cfg && cfg->maximizable; });
  flag("is_minimizable", [cfg] { return cfg && cfg->minimizable; });
  flag("is_closable", [&app] { return gtk_window_get_deletable(app.window()) != FALSE; });
  flag("is_visible", [&app] { return gtk_widget_is_visible(GTK_WIDGET(app.window())) != FALSE; });
  flag("is_enabled", [&app] { return gtk_widget_get_sensitive(GTK_WIDGET(app.window())) != FALSE; });
  flag("is_always_on_top", [&app] { return (window_state(app) & GDK_WINDOW_STATE_ABOVE) != 0; });
  add("title", [&app](FrameworkCall& c) {
    const char* t = gtk_window_get_title(app.window());
    c.reply(FrameworkAnswer::value(t ? t : ""));
  });
  // Also taken from the configuration, with "light" when there is none, so the desktop's current
  // theme does not enter into it.
  add("theme", [cfg](FrameworkCall& c) { c.reply(FrameworkAnswer::value(cfg ? cfg->theme : "light")); });
  // A window without a GdkWindow is on no monitor yet, and the answer is then null.
  add("current_monitor", [&app](FrameworkCall& c) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(app.window()));
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window()));
    c.reply(FrameworkAnswer::ordered(monitor_json(w ? gdk_display_get_monitor_at_window(d, w) : nullptr)));
  });
  add("primary_monitor", [&app](FrameworkCall& c) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(app.window()));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display may name no primary monitor, as is usual under Wayland. The first one then stands
    // in, and null remains for a display with no monitors.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    c.reply(FrameworkAnswer::ordered(monitor_json(m)));
  });
  add("available_monitors", [&app](FrameworkCall& c) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(app.window()));
    ojson list = ojson::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    c.reply(FrameworkAnswer::ordered(list));
  });
  // The page sends device pixels and GDK expects logical ones, so this is the reverse of
  // position_json: x 3001 at scale 2 becomes 1500.5 and is cut to 1500.
  add("monitor_from_point", [&app](FrameworkCall& c) {
    const int s = app.scale();
    const double x = c.args.at("x").get<double>(), y = c.args.at("y").get<double>();
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(app.window()));
    c.reply(FrameworkAnswer::ordered(monitor_json(gdk_display_get_monitor_at_point(d, int(x / s), int(y / s)))));
  });
  add("cursor_position", [&app](FrameworkCall& c) {
    int x = 0, y = 0;
    if (GdkDevice* p = pointer(gtk_widget_get_display(GTK_WIDGET(app.window())))) gdk_device_get_position(p, nullptr, &x, &y);
    c.reply(FrameworkAnswer::ordered(position_json(x, y, app.scale())));
  });
  // If the configuration does not allow maximizing, or there is none, the window stays as it is
  // and the page still gets the null answer, not an error.
  add("internal_toggle_maximize", [&app, cfg, done](FrameworkCall& c) {
    if (cfg && cfg->maximizable) {
      if (gtk_window_is_maximized(app.window()))
        gtk_window_unmaximize(app.window());
      else
        gtk_window_maximize(app.window());
    }
    done(c);
  });
  add("minimize", [&app, done](FrameworkCall& c) {
    gtk_window_iconify(app.window());
    done(c);
  });
  add("maximize", [&app, done](FrameworkCall& c) {
    gtk_window_maximize(app.window());
    done(c);
  });
  add("unmaximize", [&app, done](FrameworkCall& c) {
    gtk_window_unmaximize(app.window());
    done(c);
  });
  // Button 1 is the left mouse button, taken as the one being held. The pointer position is passed
  // on without scaling, because both GDK calls work in logical pixels; multiplying it as
  // cursor_position does would start the drag from the wrong point.
  add("start_dragging", [&app, done](FrameworkCall& c) {
    int x = 0, y = 0;
    if (GdkDevice* p = pointer(gtk_widget_get_display(GTK_WIDGET(app.window())))) gdk_device_get_position(p, nullptr, &x, &y);
    gtk_window_begin_move_drag(app.window(), 1, x, y, GDK_CURRENT_TIME);
    done(c);
  });
  // A missing or null colour means going back to the configured background, or to a default Rgba8
  // without a configuration. A colour that cannot be parsed is answered with an error and the
  // current background stays.
  add("set_background_color", [&app, cfg, done](FrameworkCall& c) {
    auto it = c.args.find("color");
    if (it == c.args.end() || it->is_null()) {
      app.set_background(cfg ? cfg->background : Rgba8{});
      return done(c);
    }
    auto color = parse_color(*it);
    if (!color) return c.reply(FrameworkAnswer::error("invalid colour: " + it->dump()));
    app.set_background(*color);
    done(c);
  });
  // The answer goes out first: closing may end the process.
  add("close", [&app, done](FrameworkCall& c) {
    done(c);
    app.close_window();
  });
  add("destroy", [&app, done](FrameworkCall& c) {
    done(c);
    app.destroy_window();
  });
  return f;
}

Facility webview_facility(DesktopApp& app) {
  Facility f{"webview", {}};
  // This one is not wrapped in on_window, so it ignores labels and answers even when there is no
  // window. The list holds a single object, since the web view and its window share one label.
  f.commands.emplace_back("get_all_webviews", [&app](FrameworkCall& c) {
    c.reply(FrameworkAnswer::value(json::array({{{"label", app.window_label()}, {"windowLabel", app.window_label()}}})));
  });
  // The position is fixed at zero, which is the same at each scale, so 1 serves as the factor.
  f.commands.emplace_back("webview_position", on_window(app, [](FrameworkCall& c) {
                            c.reply(FrameworkAnswer::ordered(position_json(0, 0, 1)));
                          }));
  f.commands.emplace_back("webview_size", on_window(app, [&app](FrameworkCall& c) {
                            GtkAllocation a{};
                            gtk_widget_get_allocation(GTK_WIDGET(app.view()), &a);
                            c.reply(FrameworkAnswer::ordered(size_json(a.width, a.height, app.scale())));
                          }));
  f.commands.emplace_back("internal_toggle_devtools", on_window(app, [&app](FrameworkCall& c) {
                            // Without developer extras (release builds) there are no tools to show.
                            if (app.context().developer_extras && app.view()) {
                              WebKitWebInspector* inspector = webkit_web_view_get_inspector(app.view());
                              // The inspector has a web view of its own only while it is open, so
                              // a null here means closed and the call shows it.
                              if (webkit_web_inspector_get_web_view(inspector))
                                webkit_web_inspector_close(inspector);
                              else
                                webkit_web_inspector_show(inspector);
                            }
                            c.reply(FrameworkAnswer::null());
                          }));
  // Unlike set_background_color for the window, a missing or null colour here gives a default
  // Rgba8 and not the configured background.
  f.commands.emplace_back("set_webview_background_color", on_window(app, [&app](FrameworkCall& c) {
                            auto it = c.args.find("color");
                            Rgba8 color{};
                            if (it != c.args.end() && !it->is_null()) {
                              auto parsed = parse_color(*it);
                              if (!parsed) return c.reply(FrameworkAnswer::error("invalid colour: " + it->dump()));
                              color = *parsed;
                            }
                            app.set_webview_background(color);
                            c.reply(FrameworkAnswer::null());
                          }));
  return f;
}

// Event commands skip on_window, so they work without a window and do not check a "label"
// argument. The id answered by "listen" is what the page must hand back to "unlisten".
Facility event_facility(DesktopApp& app) {
  Facility f{"event", {}};
  f.commands.emplace_back("listen", [&app](FrameworkCall& c) {
    const std::string event = arg_text(c.args, "event");
    if (!valid_event_name(event)) return c.reply(FrameworkAnswer::error("invalid event name: " + event));
    c.reply(FrameworkAnswer::value(app.add_listener(event)));
  });
  f.commands.emplace_back("unlisten", [&app](FrameworkCall& c) {
    auto id = c.args.find("eventId");
    // The JSON type must be an unsigned integer: 3 is accepted, while -1, 3.0 and "3" get the
    // error. An id that is missing is refused the same way, before get is called.
    if (id == c.args.end() || !id->is_number_unsigned()) return c.reply(FrameworkAnswer::error("`eventId` must be a listener id"));
    app.remove_listener(id->get<uint32_t>());
    c.reply(FrameworkAnswer::null());
  });
  // The shared body of "emit" and "emit_to"; only the latter looks at the target. The event name
  // is checked first in both cases, so a bad name is an error even when the event is meant for
  // another window.
  auto emit = [&app](FrameworkCall& c, bool targeted) {
    const std::string event = arg_text(c.args, "event");
    if (!valid_event_name(event)) return c.reply(FrameworkAnswer::error("invalid event name: " + event));
    // Delivery is the default, and a target can only take it away. With the label "main", the
    // target "main" or {"label": "main"} is delivered and "other" is not. An object without a
    // label is delivered too, while one whose label is not a string is dropped.
    bool to_us = true;
    if (targeted) {
      auto t = c.args.find("target");
      if (t != c.args.end() && t->is_string()) to_us = t->get<std::string>() == app.window_label();
      if (t != c.args.end() && t->is_object() && t->contains("label"))
        to_us = t->at("label").is_string() && t->at("label").get<std::string>() == app.window_label();
    }
    auto payload = c.args.find("payload");
    // The payload travels as JSON text, so a missing one becomes the text "null", the same as an
    // explicit null. An event for another target is dropped silently, and the caller still gets
    // the ordinary null answer.
    if (to_us) app.emit(event, payload == c.args.end() ? "null" : payload->dump());
    c.reply(FrameworkAnswer::null());
  };
  f.commands.emplace_back("emit", [emit](FrameworkCall& c) { emit(c, false); });
  f.commands.emplace_back("emit_to", [emit](FrameworkCall& c) { emit(c, true); });
  return f;
}

// The handlers refer to the package data inside the app's context and copy nothing until they are
// called, so that context must stay in place as long as the facility is in use.
Facility app_facility(DesktopApp& app) {
  Facility f{"app", {}};
  const PackageInfo& p = app.context().package;
  f.commands.emplace_back("version", [&p](FrameworkCall& c) { c.reply(FrameworkAnswer::value(p.version)); });
  f.commands.emplace_back("name", [&p](FrameworkCall& c) { c.reply(FrameworkAnswer::value(p.product_name)); });
  f.commands.emplace_back("identifier", [&p](FrameworkCall& c) { c.reply(FrameworkAnswer::value(p.identifier)); });
  return f;
}

}  // namespace orvelo::platform
