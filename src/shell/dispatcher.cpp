/*
 * Carries a call from its command name to the function that serves it: the table row gives the
 * argument keys and kinds, read_args turns the JSON into typed values, and the answer goes back
 * through a reply that fires once. Synchronous commands run on the calling thread; the others are
 * handed to runtime::spawn and answer through the reply they receive. An accepted call counts as
 * pending until its answer has been passed on, which is what wait_for_pending_calls waits for.
 * Unreadable arguments and standard exceptions become error answers, while an unknown name is left
 * to the caller.
 */
#include "shell/dispatcher.h"

#include <condition_variable>
#include <mutex>

#include "commands/ai.h"
#include "commands/dam.h"
#include "commands/denoise.h"
#include "commands/export.h"
#include "commands/look.h"
#include "commands/lut_icc.h"
#include "commands/path_grant.h"
#include "commands/pixels.h"
#include "commands/project_io.h"
#include "commands/psd.h"
#include "commands/pyramid.h"
#include "commands/raw_exif.h"
#include "commands/raw_io.h"
#include "core/json_bytes.h"
#include "core/json_value.h"
#include "core/runtime.h"
#include "framework/app.h"
#include "shell/exit_guard.h"

namespace orvelo {
namespace {

using K = ArgKind;

// The flag and the filled function pointer belong together: dispatch_command looks at the flag
// alone and then calls `sync` or `handler` without testing it for null.
CommandSpec sync(const char* name, std::vector<ArgSpec> args, SyncBody body) { return {name, false, std::move(args), body, nullptr}; }
CommandSpec async(const char* name, std::vector<ArgSpec> args, AsyncHandler h) { return {name, true, std::move(args), nullptr, h}; }

// A key must be spelt exactly as in the caller's JSON, and a K::Record row must bring its reader
// function. Names have to be distinct, since the lookup takes the first match and a second row
// would never be reached.
std::vector<CommandSpec> build_table() {
  using namespace cmd;
  // These have no key because they do not come from the JSON; read_args passes over them and gives
  // both objects to Args directly.
  const ArgSpec app{"", K::App}, queue{"", K::Queue};
  return {
      sync("prepare_path_grant_command", {{"rejectedPath", K::Text}}, prepare_path_grant_command),
      sync("grant_path_root_command", {app, {"root", K::Text}}, grant_path_root_command),
      sync("invert_pixels", {{"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}, {"channels", K::U32}}, invert_pixels),
      sync("read_image_bytes", {{"path", K::Text}}, read_image_bytes),
      async("decode_raw_preview", {{"path", K::Text}}, decode_raw_preview),
      async("create_pyramid_command",
            {{"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}, {"channels", K::U32}, {"tileSize", K::U32}},
            create_pyramid_command),
      async("create_pyramid_from_path_command", {{"filePath", K::Text}, {"tileSize", K::U32}}, create_pyramid_from_path_command),
      sync("get_tile", {{"level", K::U32}, {"col", K::U32}, {"row", K::U32}}, get_tile),
      sync("get_pyramid_meta", {}, get_pyramid_meta),
      sync("get_level_meta", {{"level", K::U32}}, get_level_meta),
      sync("drop_pyramid", {}, drop_pyramid),
      async("compute_pyramid_histogram_command", {{"downsample", K::U32}}, compute_pyramid_histogram_command),
      async("load_lut_file", {{"path", K::Text}}, load_lut_file),
      async("apply_lut_to_pixels", {{"lutRgba8", K::Bytes}, {"lutSize", K::U32}, {"pixels", K::Bytes}, {"channels", K::U32}},
            apply_lut_to_pixels),
      sync("list_lut_presets", {}, list_lut_presets),
      async("submit_export_job", {app, {"job", K::Record, read_export_job_record}}, submit_export_job),
      sync("cancel_export_job", {queue, {"jobId", K::Text}}, cancel_export_job),
      async("save_project_file_command", {{"base64Data", K::Text}, {"outputPath", K::Text}, {"openSourcePaths", K::TextList}},
            save_project_file_command),
      async("export_image_file_command", {{"dataUrl", K::Text}, {"outputPath", K::Text}, {"openSourcePaths", K::TextList}},
            export_image_file_command),
      async("apply_icc_command", {{"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}, {"iccProfileData", K::Bytes}},
            apply_icc_command),
      sync("get_icc_description_command", {{"iccProfileData", K::Bytes}}, get_icc_description_command),
      async("extract_icc_from_jpeg_bytes_command", {{"path", K::Text}}, extract_icc_from_jpeg_bytes_command),
      async("init_ai_segmentation_command", {app, {"modelPath", K::Text}, {"modelId", K::OptText}}, init_ai_segmentation_command),
      sync("list_ai_models_command", {app}, list_ai_models_command),
      async("segment_subject_command", {{"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}}, segment_subject_command),
      sync("apply_alpha_to_pixels_command", {{"pixels", K::Bytes}, {"alpha", K::Bytes}, {"width", K::U32}, {"height", K::U32}},
           apply_alpha_to_pixels_command),
      async("warmup_ai_segmentation_command", {}, warmup_ai_segmentation_command),
      sync("get_active_ai_device_command", {}, get_active_ai_device_command),
      sync("get_active_ai_model_command", {}, get_active_ai_model_command),
      sync("ai_segmentation_ready_command", {}, ai_segmentation_ready_command),
      async("magic_denoise_command", {{"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}, {"strength", K::OptU8}},
            magic_denoise_command),
      async("read_exif_command", {{"path", K::Text}}, read_exif_command),
      async("read_raw_exif_command", {{"path", K::Text}}, read_raw_exif_command),
      async("create_pyramid_from_path_with_id_command", {{"imageId", K::Text}, {"filePath", K::Text}, {"tileSize", K::U32}},
            create_pyramid_from_path_with_id_command),
      async("create_pyramid_with_id_command",
            {{"imageId", K::Text}, {"pixels", K::Bytes}, {"width", K::U32}, {"height", K::U32}, {"channels", K::U32}, {"tileSize", K::U32}},
            create_pyramid_with_id_command),
      sync("get_tile_with_id_command", {{"imageId", K::Text}, {"level", K::U32}, {"col", K::U32}, {"row", K::U32}}, get_tile_with_id_command),
      sync("get_pyramid_meta_with_id_command", {{"imageId", K::Text}}, get_pyramid_meta_with_id_command),
      sync("get_level_meta_with_id_command", {{"imageId", K::Text}, {"level", K::U32}}, get_level_meta_with_id_command),
      sync("drop_pyramid_with_id_command", {{"imageId", K::Text}}, drop_pyramid_with_id_command),
      async("compute_pyramid_histogram_with_id_command", {{"imageId", K::Text}, {"downsample", K::U32}},
            compute_pyramid_histogram_with_id_command),
      async("export_pyramid_full_resolution_with_id_command",
            {{"imageId", K::Text}, {"outputPath", K::Text}, {"recipe", K::Record, read_render_recipe_record},
             {"options", K::Record, read_export_options_record}, {"sourcePath", K::OptText}},
            export_pyramid_full_resolution_with_id_command),
      sync("export_look_file", {{"path", K::Text}, {"json", K::Text}}, export_look_file),
      async("list_folder_command", {{"folder", K::Text}, {"recursive", K::OptBool}}, list_folder_command),
      async("read_thumbnail_command", {{"path", K::Text}}, read_thumbnail_command),
      async("update_sidecar_command",
            {{"path", K::Text}, {"rating", K::OptU8}, {"tags", K::OptTextList}, {"colorLabel", K::OptText}, {"flag", K::OptText}},
            update_sidecar_command),
      async("list_folder_tags_command", {{"folder", K::Text}, {"recursive", K::OptBool}}, list_folder_tags_command),
      async("list_subdirectories_command", {{"folder", K::Text}}, list_subdirectories_command),
      async("search_exif_command",
            {{"folder", K::Text}, {"recursive", K::OptBool}, {"camera", K::OptText}, {"lens", K::OptText}, {"isoMin", K::OptU32},
             {"isoMax", K::OptU32}, {"focalMin", K::OptF32}, {"focalMax", K::OptF32}, {"takenAfter", K::OptText},
             {"takenBefore", K::OptText}},
            search_exif_command),
      async("batch_update_sidecar_command", {{"updates", K::Record, read_batch_sidecar_updates_record}}, batch_update_sidecar_command),
      async("export_sidecar_csv_command",
            {{"folder", K::Text}, {"recursive", K::OptBool}, {"saveTo", K::OptText}, {"paths", K::OptTextList}},
            export_sidecar_csv_command),
      sync("import_look_file", {{"path", K::Text}}, import_look_file),
      sync("list_look_presets", {}, list_look_presets),
      async("psd_meta_command", {{"imageId", K::Text}, {"path", K::Text}}, psd_meta_command),
      async("psd_layer_pixels_command", {{"imageId", K::Text}, {"layerKey", K::Text}}, psd_layer_pixels_command),
      async("psd_drop_command", {{"imageId", K::Text}}, psd_drop_command),
      async("psd_save_command",
            {{"path", K::Text}, {"width", K::U32}, {"height", K::U32}, {"layers", K::Record, read_psd_export_layers_record}},
            psd_save_command),
      sync("set_dirty", {{"dirty", K::Bool}}, set_dirty),
      sync("set_exit_guard_ready", {{"ready", K::Bool}}, set_exit_guard_ready),
  };
}

std::mutex g_pending_mu;
std::condition_variable g_pending_cv;
// Calls accepted and not answered yet, guarded by g_pending_mu.
size_t g_pending = 0;

void pending_add() {
  std::lock_guard lock(g_pending_mu);
  ++g_pending;
}
// Must run exactly once for each pending_add: a second run would take the unsigned count below
// zero, and a missing one would leave waiters blocked.
void pending_done() {
  std::lock_guard lock(g_pending_mu);
  if (--g_pending == 0) g_pending_cv.notify_all();
}

// Reads one argument value; `reason` is set on failure.
bool read_value(const ArgSpec& spec, std::optional<std::string_view> raw, ArgValue& out, std::string& reason) {
  // An optional kind has to be named here; otherwise its absent key or null would be treated as an
  // error.
  const bool optional = spec.kind == K::OptText || spec.kind == K::OptBool || spec.kind == K::OptU32 ||
                        spec.kind == K::OptU8 || spec.kind == K::OptF32 || spec.kind == K::OptTextList;
  if (!raw) {
    if (optional) {
      out = std::monostate{};
      return true;
    }
    // A marker, not the final text: read_args recognises this exact word and puts a full sentence
    // in its place.
    reason = "missing";
    return false;
  }
  std::string_view v = *raw;
  // An explicit null means the same as an absent key. For a required kind it goes on to the case
  // below and is judged as an ordinary value.
  if (optional && v == "null") {
    out = std::monostate{};
    return true;
  }
  switch (spec.kind) {
    case K::Text:
    case K::OptText: {
      std::string s;
      if (!decode_json_string(v, s)) {
        reason = describe_mismatch(v, "a string");
        return false;
      }
      out = std::move(s);
      return true;
    }
    case K::Bool:
    case K::OptBool:
      if (v == "true" || v == "false") {
        out = (v == "true");
        return true;
      }
      reason = describe_mismatch(v, "a boolean");
      return false;
    case K::U32:
    case K::OptU32:
    case K::OptU8: {
      const uint64_t max = spec.kind == K::OptU8 ? 255 : UINT32_MAX;
      const char* what = spec.kind == K::OptU8 ? "u8" : "u32";
      // Accepts plain decimal digits only: "0" and "42" pass, while "-1", "1.0", "1e3" and "007"
      // do not. Twenty characters are enough for the largest 64-bit number, so longer text is
      // refused before any arithmetic.
      bool digits = !v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string_view::npos &&
                    !(v.size() > 1 && v[0] == '0');
      if (digits) {
        uint64_t n = 0;
        bool overflow = false;
        for (char c : v) {
          // Tested before the multiplication, while n is still exact. The limit is slightly strict
          // near the top of the 64-bit range, which changes no result because `max` is far
          // smaller.
          if (n > (UINT64_MAX - 9) / 10) overflow = true;
          n = n * 10 + uint64_t(c - '0');
        }
        // For an OptU8, "255" passes and "256" is refused; for the 32-bit kinds the last accepted
        // value is 4294967295.
        if (!overflow && n <= max) {
          // The casts choose which type ArgValue holds, so an OptU8 is stored as a byte and not as
          // a 32-bit number.
          if (spec.kind == K::OptU8) out = uint8_t(n);
          else out = uint32_t(n);
          return true;
        }
      }
      reason = describe_mismatch(v, what);
      return false;
    }
    case K::OptF32: {
      size_t end = 0;
      std::string r;
      // The first character rules out strings, lists and words such as true; the skip must then
      // end exactly at the end of the text, so nothing may follow the number.
      if (!v.empty() && (v[0] == '-' || (v[0] >= '0' && v[0] <= '9')) && skip_json_value(v, 0, end, r) && end == v.size()) {
        // strtof needs a terminated string, which a view does not promise, hence the copy.
        out = std::strtof(std::string(v).c_str(), nullptr);
        return true;
      }
      reason = describe_mismatch(v, "f32");
      return false;
    }
    case K::Bytes: {
      std::vector<uint8_t> bytes;
      if (!parse_byte_array(v, bytes, reason)) return false;
      out = std::move(bytes);
      return true;
    }
    case K::TextList:
    case K::OptTextList: {
      if (v.empty() || v[0] != '[') {
        reason = describe_mismatch(v, "a sequence");
        return false;
      }
      // Reuse the object reader by wrapping each element in turn.
      std::vector<std::string> items;
      size_t i = 1;
      // Answers the index of the first character at or after k that is not JSON white space, or
      // the length of the text when there is none.
      auto blank = [&](size_t k) { while (k < v.size() && (v[k] == ' ' || v[k] == '\n' || v[k] == '\r' || v[k] == '\t')) ++k; return k; };
      i = blank(i);
      // The empty list is handled here because the loop below expects an element at once.
      if (i < v.size() && v[i] == ']') {
        out = std::move(items);
        return true;
      }
      // For ["a", "b"] the first element spans 1 to 4; the comma at 4 moves i past the blank to 6,
      // the second element ends at 9, and the bracket there ends the loop.
      for (;;) {
        size_t end = 0;
        if (!skip_json_value(v, i, end, reason)) return false;
        std::string_view elem = v.substr(i, end - i);
        std::string s;
        // One element that is not a string fails the whole argument; the items read so far are
        // dropped and `out` is not touched.
        if (!decode_json_string(elem, s)) {
          reason = describe_mismatch(elem, "a string");
          return false;
        }
        items.push_back(std::move(s));
        i = blank(end);
        if (i < v.size() && v[i] == ',') {
          i = blank(i + 1);
          continue;
        }
        break;
      }
      out = std::move(items);
      return true;
    }
    case K::Record: {
      // The row's own reader checks the structure, and its error text becomes the reason. It must
      // not keep views into `v`, because dispatch_command clears the argument text before the
      // command runs.
      auto rec = spec.record(v);
      if (!rec) {
        reason = rec.error();
        return false;
      }
      out = std::move(*rec);
      return true;
    }
    case K::App:
    // Not reached from read_args, which skips both kinds before calling.
    case K::Queue: break;
  }
  return true;
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, and not
// changed afterwards. Pointers to its rows therefore stay valid for background tasks.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string unknown_command_sentence(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void Reply::operator()(Answer a) const {
  if (!state_) return;
  bool expected = false;
  // The exchange lets one caller through even when several threads answer at once; later answers
  // are dropped silently. This lets an error path reply without knowing whether an answer has
  // already gone out.
  if (!state_->sent.compare_exchange_strong(expected, true)) return;
  state_->fn(std::move(a));
}

Expected<Args> read_args(const CommandSpec& spec, App& app, std::string_view args_json,
                         std::vector<std::vector<uint8_t>>* parts) {
  // Set up before the first value is read and kept until this function returns, so it covers the
  // reading of every argument. Without parts no scope is opened.
  std::optional<BinaryPartsScope> binary;
  if (parts) binary.emplace(*parts);
  JsonObjectView obj;
  std::string reason;
  // A call without argument text is read as an empty object, so commands that need nothing work
  // and the others report their first missing key.
  if (args_json.empty()) args_json = "{}";
  if (!obj.parse(args_json, reason)) return fail("invalid args for command `" + std::string(spec.name) + "`: " + reason);
  Args args(&app, app.export_queue());
  for (const ArgSpec& a : spec.args) {
    if (a.kind == K::App || a.kind == K::Queue) continue;
    ArgValue value;
    // Arguments are read in table order and the first bad one ends the call, so the error names a
    // single key.
    if (!read_value(a, obj.get(a.key), value, reason)) {
      // A get_tile call without `level` ends up as: invalid args `level` for command `get_tile`:
      // command get_tile missing required key level.
      if (reason == "missing") reason = "command " + std::string(spec.name) + " missing required key " + a.key;
      return fail(invalid_args(a.key, spec.name, reason));
    }
    args.set(a.key, std::move(value));
  }
  return args;
}

bool dispatch_command(App& app, Call call) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& s : command_table()) {
    if (call.name == s.name) {
      spec = &s;
      break;
    }
  }
  // Returns before the call is counted and without touching its reply, so the caller still has to
  // answer.
  if (!spec) return false;

  // Counted before the task is spawned, so a wait that starts right after this function returns
  // already includes the call.
  pending_add();
  Reply inner = call.reply;
  // Passes the answer on first and lowers the count second, so a waiter wakes only after the last
  // answer was handed over. As a Reply fires once, the count drops once, even if a handler answers
  // and then throws.
  Reply reply([inner](Answer a) {
    inner(std::move(a));
    pending_done();
  });

  if (spec->async) {
    // The text and parts are moved in because `call` ends with this function. `app` is held by
    // reference and must outlive the task; `spec` points into the static table.
    runtime::spawn([spec, &app, reply, args_json = std::move(call.args_json), parts = std::move(call.parts)]() mutable {
      try {
        auto args = read_args(*spec, app, args_json, parts ? &*parts : nullptr);
        // The values have been read, so the JSON text and binary parts are given up before the
        // handler starts; a large pixel array would otherwise stay in memory beside its parsed
        // form for the whole run.
        args_json.clear();
        args_json.shrink_to_fit();
        parts.reset();
        if (!args) return reply(Answer::error(args.error()));
        // The handler's return does not mean that the call is finished: it may keep a copy of the
        // reply and answer later, and the call stays pending until then.
        spec->handler(std::move(*args), reply);
      } catch (const std::exception& e) {
        // Covers exceptions from reading the arguments and from the handler's own run on this
        // thread. If an answer was already sent, this one is ignored.
        reply(Answer::error(e.what()));
      }
    });
    return true;
  }

  Answer answer;
  try {
    auto args = read_args(*spec, app, call.args_json, call.parts ? &*call.parts : nullptr);
    // As in the background branch, the raw input is released before the command body runs.
    call.args_json.clear();
    call.parts.reset();
    answer = args ? spec->sync(*args) : Answer::error(args.error());
  } catch (const std::exception& e) {
    answer = Answer::error(e.what());
  }
  // Sent outside the try block, so the arguments are already destroyed and an exception thrown
  // while delivering the answer is not turned into a second one.
  reply(std::move(answer));
  return true;
}

// The count may change as soon as the lock is released; use wait_for_pending_calls to wait for
// zero.
size_t pending_calls() {
  std::lock_guard lock(g_pending_mu);
  return g_pending;
}

void wait_for_pending_calls() {
  std::unique_lock lock(g_pending_mu);
  // The lock is free while waiting, so calls can still be added and finished. A call accepted
  // meanwhile extends the wait, and the condition guards against waking without a reason.
  g_pending_cv.wait(lock, [] { return g_pending == 0; });
}

}  // namespace orvelo
