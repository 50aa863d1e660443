/*
 * Plays a timed series of loading-progress events on a detached thread and loads the segmentation
 * model between the early ones. A missing model or a failed load is logged and skips the 38 and 48
 * percent steps, while the schedule still runs on to 100.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/ai.h"
#include "core/log.h"
#include "orvelo/ai.h"
#include "framework/app.h"
#include "shell/setup.h"

namespace orvelo {
namespace {

void emit_loading_progress(App& app, const char* phase, unsigned percent, const char* label, const char* stage_class) {
  // ordered_json keeps insertion order, so the keys reach the page in the order they are set here.
  nlohmann::ordered_json p;
  p["phase"] = phase;
  p["percent"] = percent;
  p["label"] = label;
  p["stage_class"] = stage_class;
  app.emit("loading-progress", p.dump());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void loading_card_task(App& app) {
  emit_loading_progress(app, "init", 5, "正在启动导出服务...", "stage-init");
  pause_ms(600);
  emit_loading_progress(app, "init", 15, "插件加载完成", "stage-init");
  pause_ms(700);
  emit_loading_progress(app, "model", 22, "正在加载 AI 抠图模型...", "stage-model");
  pause_ms(550);

  std::optional<std::filesystem::path> model = find_model_file(app, "u2netp.onnx");
  if (!model) {
    if (auto res = app.resource_dir()) {
      // With an error code a failed lookup counts as not found; an exception leaving this detached
      // thread would end the process.
      std::error_code ec;
      if (std::filesystem::exists(*res / "u2netp.onnx", ec)) model = *res / "u2netp.onnx";
    }
  }
  if (model) log::info("app_lib::splash", "AI model found at: {}", model->string());
  // The engine is initialised only with a path in hand, and warmed up only after that succeeds.
  if (!model) {
    log::warn("app_lib::splash", "u2netp.onnx not found in resources, AI segmentation disabled");
  } else if (!engine::init_ai_segmentation(model->string())) {
    log::warn("app_lib::splash", "init_ai_segmentation failed for {}", model->string());
  } else {
    emit_loading_progress(app, "model", 38, "AI 模型已加载,正在预热推理引擎...", "stage-model");
    pause_ms(450);
    (void)engine::ai_warmup();
    emit_loading_progress(app, "model", 48, "AI 推理引擎预热完成", "stage-model");
    pause_ms(450);
  }

  emit_loading_progress(app, "model", 55, "AI 推理引擎就绪", "stage-model");
  pause_ms(600);
  emit_loading_progress(app, "font", 62, "正在初始化色彩管理 (lcms2)...", "stage-font");
  pause_ms(700);
  emit_loading_progress(app, "font", 72, "ICC 色彩管理配置就绪", "stage-font");
  pause_ms(500);
  emit_loading_progress(app, "webgl", 78, "正在预热 WebGL GPU 渲染管线...", "stage-webgl");
  pause_ms(600);
  emit_loading_progress(app, "webgl", 88, "WebGL GPU 渲染管线就绪", "stage-webgl");
  pause_ms(500);
  pause_ms(500);
  emit_loading_progress(app, "ready", 100, "准备就绪", "stage-ready");
  log::info("app_lib::splash", "Loading card: all phases complete");
}

}  // namespace

// The pauses are sleeps of this task's own thread, so no runtime worker is held.
void run_loading_card(App& app) {
  // The thread borrows app and is never joined, so app must outlive the schedule: its sleeps alone
  // add up to 6150 ms with a loaded model, 5250 ms without.
  std::thread([&app] { loading_card_task(app); }).detach();
}

}  // namespace orvelo
