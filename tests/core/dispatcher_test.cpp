/*
 * Drives the command dispatcher from outside: the command table, argument reading, name lookup and
 * the exit guard's flags. A call passes a name, JSON argument text and a Reply to
 * dispatch_command, whose result says whether the name was found; the outcome arrives through the
 * Reply, for async rows possibly after dispatch_command has returned. The exit guard is shared by
 * the whole process, so the test that uses it resets it before and after. Argument errors are
 * compared as full sentences, so a change of wording in the dispatcher breaks these tests.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fake_app.h"
#include "shell/exit_guard.h"

namespace orvelo {
namespace {

// Turns the reply callback into a plain return value: the lambda fulfils the promise and f.get()
// blocks until it has, so sync and async rows are called alike. The promise is a local captured by
// reference, which holds only because the function waits for the answer. For an unknown name no
// reply comes, so it returns the not-found error instead of waiting forever.
Answer call_now(App& app, const std::string& name, const std::string& args) {
  std::promise<Answer> p;
  auto f = p.get_future();
  Reply reply([&p](Answer a) { p.set_value(std::move(a)); });
  if (!dispatch_command(app, Call{name, args, reply})) return Answer::error(unknown_command_sentence(name));
  return f.get();
}

TEST(CommandTable, HasTheFixedNamesKindsAndOrder) {
  const auto& t = command_table();
  ASSERT_EQ(t.size(), 58u);
  // Row numbers count from 1, hence i + 1 below. t[35], get_tile_with_id_command, is row 36 and
  // t[57] is row 58; both are listed, so both must be sync. Inserting a row shifts the number of
  // each row after it.
  const std::set<size_t> sync_rows = {1, 2, 3, 4, 8, 9, 10, 11, 15, 17, 21, 24, 26, 28, 29, 30, 36, 37, 38, 39, 42, 51, 52, 57, 58};
  std::set<std::string> names;
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(!t[i].async, sync_rows.count(i + 1) == 1) << t[i].name;
    EXPECT_TRUE(names.insert(t[i].name).second) << "duplicate " << t[i].name;
    // The async flag decides which of the two members must be set: handler for async rows, sync
    // for the others.
    EXPECT_TRUE(t[i].async ? t[i].handler != nullptr : t[i].sync != nullptr) << t[i].name;
  }
  EXPECT_STREQ(t[0].name, "prepare_path_grant_command");
  EXPECT_STREQ(t[35].name, "get_tile_with_id_command");
  EXPECT_STREQ(t[57].name, "set_exit_guard_ready");
}

// Throws on a name that is not in the table, so a typo in a case ends the test rather than
// checking another command. The reference points into the table itself.
const CommandSpec& spec(const char* name) {
  for (const auto& s : command_table())
    if (std::string(s.name) == name) return s;
  throw std::runtime_error(name);
}

TEST(ReadArgs, EveryKindAcceptsItsFormsAndRefusesOthers) {
  FakeApp app;
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // empty: accepted
  } cases[] = {
      // text
      {"read_image_bytes", R"({"path":"a\"b"})", ""},
      {"read_image_bytes", R"({"path":null})", "invalid args `path` for command `read_image_bytes`: invalid type: null, expected a string"},
      {"read_image_bytes", R"({"path":3})", "invalid args `path` for command `read_image_bytes`: invalid value: integer `3`, expected a string"},
      // u32
      {"get_level_meta", R"({"level":4294967295})", ""},
      {"get_level_meta", R"({"level":4294967296})", "invalid args `level` for command `get_level_meta`: invalid value: integer `4294967296`, expected u32"},
      {"get_level_meta", R"({"level":1.5})", "invalid args `level` for command `get_level_meta`: invalid type: floating point `1.5`, expected u32"},
      {"get_level_meta", R"({"level":-1})", "invalid args `level` for command `get_level_meta`: invalid value: integer `-1`, expected u32"},
      {"get_level_meta", R"({"level":"1"})", "invalid args `level` for command `get_level_meta`: invalid type: string \"1\", expected u32"},
      // bool
      {"set_dirty", R"({"dirty":false})", ""},
      {"set_dirty", R"({"dirty":0})", "invalid args `dirty` for command `set_dirty`: invalid value: integer `0`, expected a boolean"},
      // optional text / u8 / f32 / bool / text list: null and absence are both "none"
      {"init_ai_segmentation_command", R"({"modelPath":"x","modelId":null})", ""},
      {"init_ai_segmentation_command", R"({"modelPath":"x","modelId":1})", "invalid args `modelId` for command `init_ai_segmentation_command`: invalid value: integer `1`, expected a string"},
      {"magic_denoise_command", R"({"pixels":[],"width":1,"height":1,"strength":255})", ""},
      {"magic_denoise_command", R"({"pixels":[],"width":1,"height":1,"strength":256})", "invalid args `strength` for command `magic_denoise_command`: invalid value: integer `256`, expected u8"},
      {"search_exif_command", R"({"folder":"f","recursive":null,"focalMin":2.5,"focalMax":-1e3,"isoMin":null})", ""},
      {"search_exif_command", R"({"folder":"f","focalMin":"2"})", "invalid args `focalMin` for command `search_exif_command`: invalid type: string \"2\", expected f32"},
      {"update_sidecar_command", R"({"path":"p","tags":["a","b"]})", ""},
      {"update_sidecar_command", R"({"path":"p","tags":["a",1]})", "invalid args `tags` for command `update_sidecar_command`: invalid value: integer `1`, expected a string"},
      {"update_sidecar_command", R"({"path":"p","tags":"a"})", "invalid args `tags` for command `update_sidecar_command`: invalid type: string \"a\", expected a sequence"},
      // text list (required)
      {"save_project_file_command", R"({"base64Data":"","outputPath":"o"})", "invalid args `openSourcePaths` for command `save_project_file_command`: command save_project_file_command missing required key openSourcePaths"},
      {"save_project_file_command", R"({"base64Data":"","outputPath":"o","openSourcePaths":null})", "invalid args `openSourcePaths` for command `save_project_file_command`: invalid type: null, expected a sequence"},
      // bytes
      {"get_icc_description_command", R"({"iccProfileData":"AAAA"})", "invalid args `iccProfileData` for command `get_icc_description_command`: invalid type: string \"AAAA\", expected a sequence"},
      // table order: the first failing argument is reported
      {"invert_pixels", R"({})", "invalid args `pixels` for command `invert_pixels`: command invert_pixels missing required key pixels"},
      {"invert_pixels", R"({"pixels":[1],"height":"x"})", "invalid args `width` for command `invert_pixels`: command invert_pixels missing required key width"},
      // unknown keys are ignored
      {"set_dirty", R"({"dirty":true,"extra":[1,2,{"x":null}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = read_args(spec(c.command), app, c.args);
    if (*c.error) {
      // Stops the test if the arguments were accepted, since r.error() is read next.
      ASSERT_FALSE(r.ok()) << c.command << " " << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.command << " " << c.args << ": " << (r.ok() ? "" : r.error());
    }
  }
}

TEST(Dispatch, UnknownNamesAreNotFoundAndCaseMatters) {
  FakeApp app;
  for (const char* name : {"Get_Tile", "get_tile ", "", "set_dirty\n"}) {
    // A false result means the Reply was left unused; a call to it would fail the test.
    Reply r([](Answer) { FAIL() << "no reply expected"; });
    EXPECT_FALSE(dispatch_command(app, Call{name, "{}", r})) << name;
  }
  EXPECT_EQ(unknown_command_sentence("Get_Tile"), "Command Get_Tile not found");
}

TEST(Dispatch, ExitGuardFlagsFollowTheCommandsAndBadArgumentsKeepThem) {
  FakeApp app;
  reset_exit_guard();
  EXPECT_FALSE(on_close_requested(app, "main"));
  EXPECT_TRUE(app.events.empty());

  EXPECT_TRUE(call_now(app, "set_dirty", R"({"dirty":true})").ok);
  EXPECT_FALSE(call_now(app, "set_dirty", "{}").ok);  // missing key: flag unchanged
  EXPECT_TRUE(exit_guard_state().dirty);
  // dirty alone is enough to hold back the main window's close; ready was not set since the reset.
  EXPECT_TRUE(on_close_requested(app, "main"));
  EXPECT_TRUE(on_close_requested(app, "main"));  // every request is intercepted again
  EXPECT_FALSE(on_close_requested(app, "other"));
  // One event for each of the two intercepted requests; the window named other added none.
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, std::string>{"show-exit-confirm", "null"}));

  EXPECT_EQ(call_now(app, "set_dirty", R"({"dirty":false})").text, "null");
  EXPECT_FALSE(on_close_requested(app, "main"));
  EXPECT_TRUE(call_now(app, "set_exit_guard_ready", R"({"ready":true})").ok);
  // ready alone intercepts too, as dirty went back to false above.
  EXPECT_TRUE(on_close_requested(app, "main"));
  reset_exit_guard();
  EXPECT_FALSE(on_close_requested(app, "main"));
}

TEST(Dispatch, AsyncCommandsAnswerOnceFromTheRuntime) {
  FakeApp app;
  // lutSize 1 is a readable argument, so the refusal comes from the command's own check, not from
  // read_args.
  Answer a = call_now(app, "apply_lut_to_pixels", R"({"lutRgba8":[],"lutSize":1,"pixels":[],"channels":4})");
  EXPECT_EQ(a.text, "lut_size must be at least 2");
  // 1 x 1 pixels at 4 bytes each need 4 bytes, and the array holds 1.
  a = call_now(app, "apply_icc_command", R"({"pixels":[1],"width":1,"height":1,"iccProfileData":[]})");
  EXPECT_EQ(a.text, "Pixel buffer size mismatch: expected 4 bytes (1x1 RGBA), got 1");
  // Having the answer does not prove the call has left the pending count, so wait before reading
  // it.
  wait_for_pending_calls();
  EXPECT_EQ(pending_calls(), 0u);
}

}  // namespace
}  // namespace orvelo
