#pragma once
// The desktop application: one GTK window "main" holding the WebKit view that shows the embedded
// page, the bridge between the page and the native side, and the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/framework.h"
#include "platform/fs_scope.h"
#include "framework/app.h"
#include "shell/dispatcher.h"

namespace orvelo::platform {

enum class WindowEvent { CloseRequested, Destroyed, Resized, Focused, Unfocused };
enum class RunEvent { Ready, ExitRequested, Exit };

class DesktopApp;
class AnswerRing;
using FacilityFactory = Facility (*)(DesktopApp&);
// True when the close must be prevented (only meaningful for CloseRequested).
using WindowEventHandler = std::function<bool(App&, std::string_view label, WindowEvent)>;
// False when the name is not a program command.
using InvokeHandler = std::function<bool(App&, Call)>;
// An error text, or empty on success.
using SetupHandler = std::function<std::string(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// Ends start-up: the message on standard error, exit code 101.
[[noreturn]] void fatal(const std::string& message);

// Runs `fn` on the GTK main thread (at once when already there).
void run_on_main(std::function<void()> fn);

class DesktopApp : public App {
 public:
  DesktopApp(AppContext ctx, InvokeHandler invoke, WindowEventHandler window_events, SetupHandler setup);
  ~DesktopApp() override;

  // App
  void emit(std::string_view event, std::string payload_json) override;
  void allow_fs_scope(const std::filesystem::path& dir) override;
  std::optional<std::filesystem::path> resource_dir() const override;

  // Creates the window and its web view and starts loading the page. Runs on the main thread.
  std::optional<std::string> create_windows(const std::vector<FacilityFactory>& facilities);
  // Runs the event loop (the setup hook first); ends the process.
  [[noreturn]] void run(RunEventHandler on_run_event);

  const AppContext& context() const { return ctx_; }
  const FsScope& fs_scope() const { return scope_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::string& window_label() const { return label_; }

  // Window calls.
  void close_window();    // a close request, through the guard
  void destroy_window();  // no close request
  void set_background(Rgba8 c);
  void set_webview_background(Rgba8 c);
  // Leaves the event loop and starts the installed binary again once the exit handlers ran.
  void request_restart();

  // Event listeners of the page, by event name (main thread).
  uint32_t add_listener(const std::string& event);
  void remove_listener(uint32_t id);
  bool is_listened(const std::string& event) const;

  // The page's drag-and-drop state (drag_drop.cpp).
  struct DragState {
    bool active = false;
    bool dropping = false;
    bool data_requested = false;
    std::vector<std::string> paths;
    int x = 0, y = 0;
    guint leave_source = 0;
  };
  DragState& drag() { return drag_; }

  // Messages from the page (bridge.cpp).
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // The web extension's invoke message; false when the message is not ours.
  bool on_user_message(WebKitUserMessage* message);
  // A POST on the app scheme's invoke path (web_view.cpp routes it here).
  void on_invoke_request(WebKitURISchemeRequest* request, std::string_view encoded_name);
  void on_page_reset();
  // The web process ended: slots it held are lost with it, so its successor gets new memory.
  void on_web_process_gone();
  bool window_event(WindowEvent e);
  Rgba8 background() const { return background_; }
  int scale() const;

 private:
  AppContext ctx_;
  FrameworkRouter router_;
  FsScope scope_;
  InvokeHandler invoke_;
  WindowEventHandler window_events_;
  SetupHandler setup_;
  std::string label_;
  std::filesystem::path exe_path_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  Rgba8 background_;
  bool restart_ = false;

  std::map<uint32_t, std::string> listeners_;
  uint32_t next_listener_ = 1;

  DragState drag_;
  // Shared memory for byte answers to the web extension (made at the first call).
  std::unique_ptr<AnswerRing> ring_;
};

// The facilities the builder registers.
Facility dialog_facility(DesktopApp& app);
Facility fs_facility(DesktopApp& app);
Facility process_facility(DesktopApp& app);
Facility updater_facility(DesktopApp& app);
// Built into the framework layer.
Facility window_facility(DesktopApp& app);
Facility webview_facility(DesktopApp& app);
Facility event_facility(DesktopApp& app);
Facility app_facility(DesktopApp& app);

// web_view.cpp
WebKitWebView* create_web_view(DesktopApp& app, WebKitWebContext** context_out);
// drag_drop.cpp
void connect_drag_drop(DesktopApp& app);

// The builder of the application, in registration order.
class Builder {
 public:
  Builder& plugin(FacilityFactory f) {
    facilities_.push_back(f);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_events_ = std::move(h);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    invoke_ = std::move(h);
    return *this;
  }
  Builder& setup(SetupHandler h) {
    setup_ = std::move(h);
    return *this;
  }
  // Opens the display and creates the windows of the context; the error names the failure.
  Expected<std::unique_ptr<DesktopApp>> build(AppContext ctx);

 private:
  std::vector<FacilityFactory> facilities_;
  WindowEventHandler window_events_;
  InvokeHandler invoke_;
  SetupHandler setup_;
};

}  // namespace orvelo::platform
