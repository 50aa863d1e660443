// Native dialogs: GtkFileChooserNative for open and save, GtkMessageDialog for messages and
// questions. Each answers when the user responds, without blocking the event loop.
#include <cctype>

#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

using json = nlohmann::json;

// "jpg" -> "*.[jJ][pP][gG]": GTK 3 patterns compare case-sensitively.
std::string extension_pattern(const std::string& ext) {
  // A lone "*" must stay a wildcard; escaped like the rest, it would become "*.[*]" and match only
  // names ending in a literal star.
  if (ext == "*") return "*";
  std::string p = "*.";
  // Reading the bytes as unsigned keeps std::isalpha defined for non-ASCII text. "tar.gz" yields
  // "*.[tT][aA][rR].[gG][zZ]"; digits and dots pass through unchanged.
  for (unsigned char ch : ext) {
    if (std::isalpha(ch)) {
      p += '[';
      p += char(std::tolower(ch));
      p += char(std::toupper(ch));
      p += ']';
    } else if (ch == '[' || ch == ']' || ch == '*' || ch == '?') {
      // A one-character set takes the special meaning from a pattern character, so "a*" becomes
      // "*.[aA][*]".
      p += '[';
      p += char(ch);
      p += ']';
    } else {
      p += char(ch);
    }
  }
  return p;
}

// A missing or null `filters` leaves the chooser unfiltered. A wrong shape throws, and
// show_file_dialog releases the dialog before passing the error on.
void add_filters(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return;
  if (!it->is_array()) throw std::invalid_argument("`filters` must be a list");
  for (const auto& entry : *it) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, arg_text(entry, "name").c_str());
    for (const auto& ext : entry.at("extensions")) gtk_file_filter_add_pattern(filter, extension_pattern(ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A directory is simply opened. For "/home/u/a.txt" with /home/u present, the folder becomes
// /home/u; saving then pre-fills "a.txt", while opening selects the file. A relative file path
// when opening sets at most the folder.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& given, bool saving) {
  if (!given || given->empty()) return;
  // With an error code, a path that is missing or cannot be examined counts as no directory
  // instead of throwing.
  std::error_code ec;
  const std::filesystem::path p(*given);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (saving)
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (p.is_absolute())
    gtk_file_chooser_set_filename(chooser, p.c_str());
}

// The state of one open dialog, on the heap because the command returns before the user responds.
// It keeps its own copy of the reply.
struct FileDialog {
  FrameworkReply reply;
  bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  // Takes back ownership from the signal's raw pointer, so the record is freed on return; the
  // handler must therefore run once per dialog.
  std::unique_ptr<FileDialog> call(static_cast<FileDialog*>(p));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Null stands for a cancelled dialog or no file name. An accepted one gives "/a" or, with
  // `multiple`, a list such as ["/a","/b"], even for a single file.
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (call->multiple) {
      answer = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        answer.push_back(static_cast<char*>(f->data));
        // The list owns neither its strings nor their release: g_slist_free drops only the nodes,
        // so each name is freed here after being copied.
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  call->reply(FrameworkAnswer::value(answer));
  // Drops the reference from gtk_file_chooser_native_new, which has kept the dialog alive while it
  // was shown.
  g_object_unref(dialog);
}

void show_file_dialog(DesktopApp& app, FrameworkCall& c, bool saving) {
  const bool directory = !saving && opt_arg_flag(c.args, "directory", false);
  const bool multiple = !saving && opt_arg_flag(c.args, "multiple", false);
  const auto title = opt_arg_text(c.args, "title");
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title ? title->c_str() : (saving ? "Save" : "Open"), app.window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Bad arguments throw before any response handler is connected, so nobody else would release the
  // dialog.
  try {
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!directory) add_filters(chooser, c.args);
    apply_default_path(chooser, opt_arg_text(c.args, "defaultPath"), saving);
  } catch (...) {
    g_object_unref(dialog);
    throw;
  }
  // Allocated after the last step that reads arguments, so the catch above has only the dialog to
  // clean up.
  auto* pending = new FileDialog{c.reply, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Answers true for OK or Yes alone; No, Cancel and closing the dialog by other means all answer
// false. The toolkit owns this top-level window, so it is destroyed rather than unreferenced.
void on_message_response(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<FrameworkReply> reply(static_cast<FrameworkReply*>(p));
  (*reply)(FrameworkAnswer::value(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_dialog(DesktopApp& app, FrameworkCall& c) {
  const std::string message = arg_text(c.args, "message");
  const std::string kind = opt_arg_text(c.args, "kind").value_or("info");
  const std::string buttons = opt_arg_text(c.args, "buttons").value_or("Ok");
  const auto ok_label = opt_arg_text(c.args, "okLabel");
  const auto cancel_label = opt_arg_text(c.args, "cancelLabel");
  // An unknown kind falls back to the info style, whereas unknown `buttons` are rejected before a
  // widget exists.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  if (buttons != "Ok" && buttons != "OkCancel" && buttons != "YesNo")
    throw std::invalid_argument("`buttons` must be Ok, OkCancel or YesNo");

  // The text goes through "%s" so that a percent sign in the message is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(app.window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), opt_arg_text(c.args, "title").value_or(app.context().package.product_name).c_str());
  if (buttons == "YesNo") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label ? cancel_label->c_str() : "_No", GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : "_Yes", GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    // With plain "Ok" there is no second button, so a given `cancelLabel` has no effect.
    if (buttons == "OkCancel")
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label ? cancel_label->c_str() : "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // The copied reply belongs to on_message_response, which deletes it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new FrameworkReply(c.reply));
  gtk_widget_show(dialog);
}

}  // namespace

// The commands hold `app` by reference, so it must outlive the returned facility.
Facility dialog_facility(DesktopApp& app) {
  Facility f{"dialog", {}};
  f.commands.emplace_back("open", [&app](FrameworkCall& c) { show_file_dialog(app, c, false); });
  f.commands.emplace_back("save", [&app](FrameworkCall& c) { show_file_dialog(app, c, true); });
  f.commands.emplace_back("message", [&app](FrameworkCall& c) { show_message_dialog(app, c); });
  return f;
}

}  // namespace orvelo::platform
