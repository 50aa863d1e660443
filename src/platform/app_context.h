#pragma once
// The application context: the fixed description of the program that the framework layer needs
// before the first window exists (identity, window, security policy, permissions, icons,
// updater settings). Built once at start-up; nothing changes it afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo::platform {

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the app origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false;
  bool decorations = true;
  bool transparent = false;
  Rgba8 background;
  bool shadow = true;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool drag_drop = true;
  std::string theme;  // "light"
};

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;  // width * height * 4 bytes
};

// The 32 x 32 window icon, decoded at build time (embedded with the web assets).
std::span<const uint8_t> window_icon_rgba();

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line minisign public-key file
};

// One capability: the windows it applies to, its permission names, the framework commands they
// resolve to, and the file-system scope of the fs grants.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;
  std::vector<std::string> commands;   // resolved, sorted
  std::vector<std::string> fs_allow;   // "$HOME/**", ...
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> bundle_icons;
  WindowIcon default_window_icon;
  UpdaterConfig updater;
  Capability capability;
  std::string scheme;  // custom URI scheme of the app origin ("orvelo")
  std::string host;    // its host ("app")
  bool developer_extras = false;
  std::string dev_url;  // a development build's page server; empty: the embedded assets

  // The origin that serves the embedded assets.
  std::string origin() const { return scheme + "://" + host; }
  // The origin of the page: the assets' one, or the development server's.
  std::string page_origin() const;
  // True for an address on the page origin.
  bool is_page_uri(std::string_view uri) const;
  const WindowConfig* window(std::string_view label) const;
};

// The one constructor of the context.
AppContext build_app_context();

// The content-security policy, without the per-page nonce.
std::string content_security_policy();

// True when the capability lets the page of `window` call the framework command `command`.
bool capability_allows(const AppContext& ctx, std::string_view window, std::string_view command);

// An embedded asset ready to serve: decoded bytes, its type and, for pages, the policy header
// carrying the fresh style nonce that replaced the page's placeholder.
struct ServedAsset {
  std::string mime;
  std::string body;
  std::string csp;  // empty for non-page assets
};
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVELO_STYLE_NONCE__";
std::optional<ServedAsset> serve_embedded(const AppContext& ctx, std::string_view path);

}  // namespace orvelo::platform
