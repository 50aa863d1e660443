#include "platform/app_context.h"


#include <algorithm>

#include "core/random_hex.h"
#include "orvelo_build_settings.h"
#include "platform/assets.h"

namespace orvelo::platform {
namespace {

// Framework commands by permission set. Sets of facilities this framework layer does not have
// (app menu, tray, image, path, resources) resolve to no commands, and so do the mobile-only window
// queries (activity name, scene identifier): every granted command has a handler.
struct PermissionSet {
  const char* name;
  std::vector<const char*> commands;
};

const std::vector<PermissionSet>& permission_sets() {
  static const std::vector<PermissionSet> sets = {
      {"core:window:default",
       {"plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
        "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
        "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
        "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
        "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
        "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|is_always_on_top",
        "plugin:window|title", "plugin:window|theme", "plugin:window|current_monitor",
        "plugin:window|primary_monitor", "plugin:window|available_monitors", "plugin:window|monitor_from_point",
        "plugin:window|cursor_position", "plugin:window|internal_toggle_maximize"}},
      {"core:window:allow-minimize", {"plugin:window|minimize"}},
      {"core:window:allow-maximize", {"plugin:window|maximize"}},
      {"core:window:allow-unmaximize", {"plugin:window|unmaximize"}},
      {"core:window:allow-close", {"plugin:window|close"}},
      {"core:window:allow-destroy", {"plugin:window|destroy"}},
      {"core:window:allow-start-dragging", {"plugin:window|start_dragging"}},
      {"core:window:allow-set-background-color", {"plugin:window|set_background_color"}},
      {"core:webview:default",
       {"plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools"}},
      {"core:webview:allow-set-webview-background-color", {"plugin:webview|set_webview_background_color"}},
      {"core:event:default",
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"}},
      {"core:app:default", {"plugin:app|version", "plugin:app|name", "plugin:app|identifier"}},
      {"core:image:default", {}},
      {"core:menu:default", {}},
      {"core:path:default", {}},
      {"core:resources:default", {}},
      {"core:tray:default", {}},
      {"dialog:allow-message", {"plugin:dialog|message"}},
      {"dialog:allow-open", {"plugin:dialog|open"}},
      {"dialog:allow-save", {"plugin:dialog|save"}},
      {"fs:allow-read-file", {"plugin:fs|read_file"}},
      // The page reads files only: listing folders and writing files are left to the scope-checked
      // native commands, so those permissions grant nothing here.
      {"fs:allow-read-dir", {}},
      {"fs:allow-write-file", {}},
      {"process:allow-restart", {"plugin:process|restart"}},
      {"updater:allow-check", {"plugin:updater|check"}},
      {"updater:allow-download", {"plugin:updater|download"}},
      {"updater:allow-install", {"plugin:updater|install"}},
      {"updater:allow-download-and-install", {"plugin:updater|download_and_install"}},
  };
  return sets;
}

Capability main_capability() {
  Capability c;
  c.identifier = "default";
  c.windows = {"main"};
  c.local = true;
  for (const auto& s : permission_sets()) {
    c.permissions.emplace_back(s.name);
    for (const char* cmd : s.commands) c.commands.emplace_back(cmd);
  }
  std::sort(c.commands.begin(), c.commands.end());
  c.commands.erase(std::unique(c.commands.begin(), c.commands.end()), c.commands.end());
  // The system temporary folder is a built-in root and belongs to the page's scope too.
  c.fs_allow = {"$HOME/**", "$DESKTOP/**", "$DOWNLOAD/**", "$TEMP/**"};
  return c;
}

WindowConfig main_window(const PackageInfo& pkg) {
  WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.title = pkg.product_name;
  w.width = 1440;
  w.height = 900;
  w.min_width = 800;
  w.min_height = 600;
  w.centered = true;
  w.decorations = false;
  w.transparent = true;
  // The page's own background (ui/index.html): without a compositor a clear window shows black
  // until the page paints, so the window and the web view start in the editor's colour.
  w.background = {0x14, 0x14, 0x16, 0xff};
  w.shadow = false;
  w.visible = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = true;
  w.maximized = w.fullscreen = false;
  w.drag_drop = true;
  w.theme = "light";
  return w;
}

}  // namespace

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string AppContext::page_origin() const {
  if (dev_url.empty()) return origin();
  const size_t scheme_end = dev_url.find("://");
  if (scheme_end == std::string::npos) return dev_url;
  return dev_url.substr(0, dev_url.find('/', scheme_end + 3));
}

bool AppContext::is_page_uri(std::string_view uri) const {
  const std::string o = page_origin();
  return uri == o || (uri.size() > o.size() && uri.substr(0, o.size()) == o && uri[o.size()] == '/');
}

std::string content_security_policy() {
  // The script-to-native channel is the web view's message handler and binary replies come from
  // the app origin itself, so no extra framework origins are needed.
  return "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; connect-src 'self' ipc:";
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.package = {"Orvelo", "1.0.18", "com.orvelo.app"};
  ctx.windows.push_back(main_window(ctx.package));
  ctx.csp = content_security_policy();
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  ctx.default_window_icon = {32, 32, window_icon_rgba()};
  ctx.updater.endpoints = {ORVELO_UPDATER_ENDPOINT};
  ctx.updater.pubkey = ORVELO_UPDATER_PUBKEY;
  ctx.capability = main_capability();
  ctx.scheme = "orvelo";
  ctx.host = "app";
  ctx.dev_url = ORVELO_DEV_SERVER_URL;
#ifdef NDEBUG
  ctx.developer_extras = false;
#else
  ctx.developer_extras = true;
#endif
  return ctx;
}

bool capability_allows(const AppContext& ctx, std::string_view window, std::string_view command) {
  const Capability& c = ctx.capability;
  if (std::find(c.windows.begin(), c.windows.end(), window) == c.windows.end()) return false;
  return std::binary_search(c.commands.begin(), c.commands.end(), command);
}

std::optional<ServedAsset> serve_embedded(const AppContext& ctx, std::string_view path) {
  const EmbeddedAsset* a = find_asset(path);
  if (!a) return std::nullopt;
  ServedAsset out;
  out.mime = a->mime;
  out.body = decompress_asset(*a);
  if (out.body.empty() && a->size != 0) return std::nullopt;
  if (out.mime.rfind("text/html", 0) == 0) {
    const std::string nonce = random_hex(16);
    for (size_t at; (at = out.body.find(kStyleNoncePlaceholder)) != std::string::npos;)
      out.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    // The nonce admits the page's own inline style.
    std::string csp = ctx.csp;
    const std::string style = "style-src 'self' 'unsafe-inline'";
    if (size_t at = csp.find(style); at != std::string::npos) csp.insert(at + style.size(), " 'nonce-" + nonce + "'");
    out.csp = std::move(csp);
  }
  return out;
}

}  // namespace orvelo::platform
