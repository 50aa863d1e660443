/*
 * Connects the photo library commands to the dam functions that do the work. Each command handler
 * reads its arguments into values or a request struct, then passes a closure owning them to
 * run_dam_body, which runs it through run_blocking. The closure calls into dam and turns the
 * Expected result into an Answer, either JSON or the error text unchanged. Batch updates take one
 * more step: read_batch_sidecar_updates_record parses them into a type-erased record that the
 * handler later casts back.
 */
#include "commands/dam.h"

#include <nlohmann/json.hpp>

#include "commands/dam_csv.h"
#include "commands/dam_listing.h"
#include "commands/dam_search.h"
#include "commands/dam_sidecar.h"
#include "commands/dam_text.h"
#include "commands/dam_thumbnail.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

// The one routine of the library commands: the body on the blocking pool, a failed join
// answered as "DAM worker failed: <reason>".
void run_dam_body(Reply reply, std::function<Answer()> body) {
  run_blocking(std::move(reply), "DAM worker failed: ", std::move(body));
}

// For results that json_answer accepts as they are; bodies that must first shape their JSON unwrap
// the Expected themselves.
template <class T>
Answer answer_json(const Expected<T>& v) {
  if (!v) return Answer::error(v.error());
  return json_answer(*v);
}

}  // namespace

Answer list_folder_blocking(const std::string& folder, bool recursive) {
  auto entries = dam::list_folder(folder, recursive);
  if (!entries) return Answer::error(entries.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *entries) out.push_back(dam::folder_entry_json(e));
  return json_answer(out);
}

Answer read_thumbnail_blocking(const std::string& path) {
  auto thumb = dam::read_thumbnail(path);
  if (!thumb) return Answer::error(thumb.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The answer is a two-element array whose positions carry the meaning, so an absent half is
  // written as null and not left out.
  out.push_back(thumb->first ? nlohmann::ordered_json(*thumb->first) : nlohmann::ordered_json(nullptr));
  out.push_back(thumb->second ? nlohmann::ordered_json(*thumb->second) : nlohmann::ordered_json(nullptr));
  return json_answer(out);
}

Answer list_folder_tags_blocking(const std::string& folder, bool recursive) {
  auto tags = dam::list_folder_tags(folder, recursive);
  if (!tags) return Answer::error(tags.error());
  return json_answer(nlohmann::ordered_json(*tags));
}

Answer list_subdirectories_blocking(const std::string& folder) {
  auto dirs = dam::list_subdirectories(folder);
  if (!dirs) return Answer::error(dirs.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The nested braces become an object, not an array, because nlohmann reads a list of
  // string-keyed pairs that way.
  for (const auto& d : *dirs) out.push_back({{"name", d.name}, {"path", d.path}});
  return json_answer(out);
}

void list_folder_command(Args a, Reply reply) {
  // Arguments are read here and captured by value, so the body does not touch Args. An absent
  // "recursive" means this folder only.
  run_dam_body(reply, [folder = a.text("folder"), recursive = a.opt_flag("recursive").value_or(false)] {
    return list_folder_blocking(folder, recursive);
  });
}

void read_thumbnail_command(Args a, Reply reply) {
  run_dam_body(reply, [path = a.text("path")] { return read_thumbnail_blocking(path); });
}

void update_sidecar_command(Args a, Reply reply) {
  // The fields are filled from optional getters, so an argument that was not sent stays distinct
  // from one sent empty when update_sidecar reads the change.
  dam::SidecarChange change;
  change.rating = a.opt_u8("rating");
  change.tags = a.opt_texts("tags");
  change.color_label = a.opt_text("colorLabel");
  change.flag = a.opt_text("flag");
  run_dam_body(reply, [path = a.text("path"), change = std::move(change)] {
    auto meta = dam::update_sidecar(path, change);
    if (!meta) return Answer::error(meta.error());
    return json_answer(dam::sidecar_json(*meta));
  });
}

void list_folder_tags_command(Args a, Reply reply) {
  run_dam_body(reply, [folder = a.text("folder"), recursive = a.opt_flag("recursive").value_or(false)] {
    return list_folder_tags_blocking(folder, recursive);
  });
}

void list_subdirectories_command(Args a, Reply reply) {
  run_dam_body(reply, [folder = a.text("folder")] { return list_subdirectories_blocking(folder); });
}

void search_exif_command(Args a, Reply reply) {
  dam::ExifSearch s;
  s.folder = a.text("folder");
  // Passed on as an optional, unlike in the other handlers, so search_exif decides what an absent
  // flag means.
  s.recursive = a.opt_flag("recursive");
  s.camera = a.opt_text("camera");
  s.lens = a.opt_text("lens");
  s.iso_min = a.opt_u32("isoMin");
  s.iso_max = a.opt_u32("isoMax");
  s.focal_min = a.opt_f32("focalMin");
  s.focal_max = a.opt_f32("focalMax");
  s.taken_after = a.opt_text("takenAfter");
  s.taken_before = a.opt_text("takenBefore");
  run_dam_body(reply, [s = std::move(s)] { return answer_json(dam::search_exif(s)); });
}

void batch_update_sidecar_command(Args a, Reply reply) {
  // The cast from shared_ptr<void> is unchecked. It holds only while
  // read_batch_sidecar_updates_record stores exactly this vector type, so the two must change
  // together. Capturing the pointer keeps the list alive for the job.
  auto updates = std::static_pointer_cast<std::vector<dam::BatchSidecarUpdate>>(a.record_ptr("updates"));
  run_dam_body(reply, [updates] { return answer_json(dam::batch_update_sidecar(*updates)); });
}

void export_sidecar_csv_command(Args a, Reply reply) {
  dam::CsvRequest r;
  r.folder = a.text("folder");
  r.recursive = a.opt_flag("recursive").value_or(false);
  r.save_to = a.opt_text("saveTo");
  r.paths = a.opt_texts("paths");
  run_dam_body(reply, [r = std::move(r)] { return answer_json(dam::export_sidecar_csv(r)); });
}

Expected<std::shared_ptr<void>> read_batch_sidecar_updates_record(std::string_view json_text) {
  auto updates = dam::parse_batch_sidecar_updates(json_text);
  if (!updates) return fail(updates.error());
  // make_shared fixes the deleter for the real type, so the vector is destroyed properly even
  // through shared_ptr<void>.
  return std::shared_ptr<void>(std::make_shared<std::vector<dam::BatchSidecarUpdate>>(std::move(*updates)));
}

}  // namespace orvelo::cmd
