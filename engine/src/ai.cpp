/*
 * Runs a segmentation model through ONNX Runtime on RGBA pixels and answers a mask of one byte per
 * pixel at the image's own size. One process-wide session, guarded by one mutex, holds the model:
 * it has to be loaded before a warmup or a segmentation can succeed, and shutting it down returns
 * it to the unloaded state. An image is resized to the model's square input, normalised and run,
 * and the first output is checked for type and shape before it becomes the mask. Built without the
 * runtime's headers, the same entries work on a stub whose load fails.
 */
#include "orvelo/ai.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ai_resize.h"
#include "guard.h"
#include "orvelo/file_read.h"

#ifdef ORVELO_HAVE_ORT_HEADERS
#include <onnxruntime_c_api.h>
#endif

namespace orvelo::engine {
namespace {

// Text and newline leave in a single fwrite, so lines printed by two threads do not get mixed.
void print_line(const std::string& line) {
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The model name: the last path component up to its last dot (when that dot lies in it).
std::string model_name_of(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  // The dot counts only at or after `start`: "/a.b/net.onnx" has start 5 and dot 8 and gives
  // "net", while in "/a.b/net" the dot at 2 belongs to the folder and the whole "net" is kept.
  const size_t dot = path.rfind('.');
  const size_t end = dot != std::string::npos && dot >= start ? dot : path.size();
  return path.substr(start, end - start);
}

}  // namespace

#ifdef ORVELO_HAVE_ORT_HEADERS
namespace {

constexpr uint32_t kApiVersion = 20;
constexpr int64_t kSide = ai::kModelSide;

// A failed ONNX Runtime call, carrying the runtime's message.
struct OrtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// GetApi answers null when the loaded library is too old for kApiVersion, so the result has to be
// tested before use.
const OrtApi* fetch_api() {
  const OrtApiBase* base = OrtGetApiBase();
  return base ? base->GetApi(kApiVersion) : nullptr;
}

// Fetched when the program loads; every model load asks again before it uses the runtime.
const OrtApi* const g_api_at_load = fetch_api();

// A null status means success. The message belongs to the status, so it is copied before the
// status is released and then thrown as OrtError.
void check(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw OrtError(message);
}

// `ready` goes true only together with a session, its memory info and non-empty name lists, and
// shutdown clears them together. The helpers taking an AiSession& expect `mu` to be held already;
// locking it again inside them would deadlock.
struct AiSession {
  std::mutex mu;
  const OrtApi* api = g_api_at_load;
  OrtEnv* env = nullptr;  // created by the first load that gets that far; kept for the process
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  bool ready = false;
  std::string model_path;
  std::string device = "None";
  std::vector<std::string> input_names, output_names;
};

AiSession& ai_session() {
  static AiSession* s = new AiSession;  // outlives every caller, as the runtime's environment must
  return *s;
}

// Owners for the runtime's objects that live within one call.
template <class T, void (*OrtApi::*Release)(T*)>
struct Owned {
  // Creation calls write straight into `p`, so an object made before a later check() throws is
  // still released during unwinding.
  const OrtApi* api;
  T* p = nullptr;
  explicit Owned(const OrtApi* a) : api(a) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) (api->*Release)(p);
  }
  // Hands the object to a longer-lived holder and leaves null behind, so the destructor does not
  // free it too.
  T* release() { return std::exchange(p, nullptr); }
};
using OwnedOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OwnedSession = Owned<OrtSession, &OrtApi::ReleaseSession>;
using OwnedMemory = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OwnedValue = Owned<OrtValue, &OrtApi::ReleaseValue>;
using OwnedShape = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Holds the tensors a run produces, releasing them at the end of the scope; slots the run left
// null are skipped.
struct Outputs {
  const OrtApi* api;
  std::vector<OrtValue*> values;
  ~Outputs() {
    for (OrtValue* v : values)
      if (v) api->ReleaseValue(v);
  }
};

// Lists the input or output names in index order. The runtime allocates each name with `alloc`, so
// it is copied into a std::string and then given back to that same allocator.
std::vector<std::string> node_names(const OrtApi* api, OrtSession* session, OrtAllocator* alloc, bool inputs) {
  size_t count = 0;
  check(api, inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(api, inputs ? api->SessionGetInputName(session, i, alloc, &name)
                      : api->SessionGetOutputName(session, i, alloc, &name));
    names.emplace_back(name);
    check(api, api->AllocatorFree(alloc, name));
    print_line(std::string(inputs ? "[ai] input[" : "[ai] output[") + std::to_string(i) + "] = " + names.back());
  }
  return names;
}

// hardware_concurrency may answer 0 when the count is unknown, which becomes 4; larger counts are
// capped, so 16 gives 8 and 6 stays 6.
int intra_op_threads() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 4;
  return std::min(n, 8);
}

// A path equal to the loaded one returns at once without reading the file, so new contents under
// the same path are picked up only after a shutdown. For another path the new session is built
// completely beside the current one, which keeps working if a step fails.
bool ai_load_model(AiSession& s, const std::string& path) {
  if (s.ready && path == s.model_path) return true;
  std::vector<uint8_t> bytes;
  std::string read_err;
  if (!read_regular_file(path.c_str(), bytes, read_err)) {
    print_line("[ai] cannot open model: " + path);
    return false;
  }
  try {
    const OrtApi* api = fetch_api();
    if (!api) {
      print_line("[ai] FATAL: loaded libonnxruntime.so does not provide API version " + std::to_string(kApiVersion) +
                 " (old/inbox DLL earlier in loader search order?). Refusing to init instead of crashing.");
      return false;
    }
    s.api = api;
    // The environment is made once and survives both a failed load and a shutdown, so a later load
    // reuses it.
    if (!s.env) check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quill_ai", &s.env));

    OwnedOptions options(api);
    check(api, api->CreateSessionOptions(&options.p));
    check(api, api->SetIntraOpNumThreads(options.p, intra_op_threads()));
    // Sequential execution runs one graph node after another, so parallelism comes from the
    // threads inside a node and one inter-op thread is enough.
    check(api, api->SetInterOpNumThreads(options.p, 1));
    check(api, api->SetSessionGraphOptimizationLevel(options.p, ORT_ENABLE_ALL));
    check(api, api->SetSessionExecutionMode(options.p, ORT_SEQUENTIAL));
    // Workers that spin after a run would hold every core while the mask is resized back.
    check(api, api->AddSessionConfigEntry(options.p, "session.intra_op.allow_spinning", "0"));

    std::string device = "Cpu";
    // A missing GPU provider is no reason to fail the load: this inner handler keeps the error
    // from reaching the outer one, and the session is created on the CPU. `device` changes only
    // once the provider has been accepted.
    try {
      check(api, api->SessionOptionsAppendExecutionProvider(options.p, "Dml", nullptr, nullptr, 0));
      device = "Dml";
      print_line("[ai] DML EP enabled (GPU)");
    } catch (const OrtError& e) {
      print_line(std::string("[ai] DML EP not available: ") + e.what() + " \u2014 using CPU");
    }


    OwnedSession session(api);
    check(api, api->CreateSessionFromArray(s.env, bytes.data(), bytes.size(), options.p, &session.p));
    OwnedMemory memory(api);
    // Describes ordinary CPU memory; run_session needs it to wrap the caller's float buffer as a
    // tensor.
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.p));
    OrtAllocator* alloc = nullptr;
    check(api, api->GetAllocatorWithDefaultOptions(&alloc));
    std::vector<std::string> inputs = node_names(api, session.p, alloc, true);
    std::vector<std::string> outputs = node_names(api, session.p, alloc, false);
    // Later code takes the first input name and the first output without asking, so a model
    // lacking either is refused here.
    if (inputs.empty() || outputs.empty()) {
      print_line("[ai] model has no input/output nodes");
      return false;
    }

    // The runtime calls that can fail are all behind this point. The old session and memory info
    // are freed only now, then the new ones move in along with their names, path and device.
    if (s.session) api->ReleaseSession(s.session);
    if (s.memory) api->ReleaseMemoryInfo(s.memory);
    s.session = session.release();
    s.memory = memory.release();
    s.input_names = std::move(inputs);
    s.output_names = std::move(outputs);
    s.ready = true;
    s.model_path = path;
    s.device = device;
    print_line("[ai] model loaded from " + path + " (" + std::to_string(bytes.size()) + " bytes)");
    return true;
  } catch (const OrtError& e) {
    print_line(std::string("[ai] ORT exception: ") + e.what());
  } catch (const std::exception& e) {
    print_line(std::string("[ai] model load exception: ") + e.what());
  } catch (...) {
    print_line("[ai] unknown model load exception");
  }
  // Reached after an exception; the owners have already released whatever was half built.
  return false;
}

// One run: the tensor under the first input name, every output asked for in order.
Outputs run_session(AiSession& s, float* input) {
  const OrtApi* api = s.api;
  // Batch of one, three colour planes, then rows and columns, matching the plane layout that
  // resize_to_model_planes writes.
  const int64_t shape[4] = {1, 3, kSide, kSide};
  OwnedValue tensor(api);
  // The tensor uses `input` in place without copying it, so the buffer must hold 3 x kPlaneLen
  // floats and stay alive until Run returns.
  check(api, api->CreateTensorWithDataAsOrtValue(s.memory, input, sizeof(float) * 3 * ai::kPlaneLen, shape, 4,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor.p));
  const char* in_name = s.input_names.front().c_str();
  std::vector<const char*> out_names;
  // These pointers lead into s.output_names, which cannot change during the run because the caller
  // holds the mutex.
  for (const auto& n : s.output_names) out_names.push_back(n.c_str());
  // Null slots ask the runtime to allocate the outputs itself; Outputs then owns them, even when
  // Run fails.
  Outputs out{api, std::vector<OrtValue*>(out_names.size(), nullptr)};
  const OrtValue* in_value = tensor.p;
  check(api, api->Run(s.session, nullptr, &in_name, &in_value, 1, out_names.data(), out_names.size(), out.values.data()));
  return out;
}

// Runs the model once on an all-zero input and drops the result, so that one-time setup costs are
// paid before the first real image. A false answer leaves the session loaded.
bool warmup(AiSession& s) {
  if (!s.ready || !s.session) return false;
  try {
    std::vector<float> zeros(3 * ai::kPlaneLen, 0.0f);
    Outputs out = run_session(s, zeros.data());
    print_line("[ai] warmup OK on " + s.device);
    return true;
  } catch (const OrtError& e) {
    print_line(std::string("[ai] warmup failed: ") + e.what());
    return false;
  }
}

std::vector<uint8_t> run_segmentation(AiSession& s, std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (!s.ready || !s.session || rgba.empty() || width == 0 || height == 0) return {};
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // Dividing the buffer's size keeps the test free of overflow, which pixels x 4 could suffer for
  // huge sides. A 1920 x 1080 image is 2,073,600 pixels and needs 8,294,400 bytes.
  if (rgba.size() / 4 < pixels) return {};  // never read past the caller's buffer
  const OrtApi* api = s.api;
  try {
    std::vector<float> input(3 * ai::kPlaneLen);
    ai::resize_to_model_planes(rgba, width, height, input.data());
    ai::normalise_planes(input.data());
    Outputs out = run_session(s, input.data());
    if (out.values.empty() || !out.values[0]) {
      print_line("[ai] inference error: model returned no outputs");
      return {};
    }
    OwnedShape info(api);
    check(api, api->GetTensorTypeAndShape(out.values[0], &info.p));
    ONNXTensorElementDataType type;
    check(api, api->GetTensorElementType(info.p, &type));
    size_t rank = 0, count = 0;
    check(api, api->GetDimensionsCount(info.p, &rank));
    std::vector<int64_t> dims(rank);
    check(api, api->GetDimensions(info.p, dims.data(), rank));
    check(api, api->GetTensorShapeElementCount(info.p, &count));
    // The rank is tested before dims[2] and dims[3] are read, as a shorter shape has no such
    // entries. With both sides equal to kSide, a count of kPlaneLen leaves exactly one batch and
    // one channel.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || rank != 4 || dims[2] != kSide || dims[3] != kSide ||
        count != ai::kPlaneLen) {
      std::string shape;
      for (int64_t d : dims) shape += std::to_string(d) + ",";
      print_line("[ai] inference error: unexpected output schema (dtype=" + std::to_string(static_cast<int>(type)) +
                 ", shape=[" + shape + "], expected [1,1," + std::to_string(kSide) + "," + std::to_string(kSide) + "])");
      return {};
    }
    float* probs = nullptr;
    // `probs` points into the output tensor's own memory, so `out` must outlive the mask
    // conversion below.
    check(api, api->GetTensorMutableData(out.values[0], reinterpret_cast<void**>(&probs)));
    std::vector<uint8_t> mask(pixels);
    ai::probabilities_to_mask(probs, width, height, mask.data());
    return mask;
  } catch (const OrtError& e) {
    print_line(std::string("[ai] inference error: ") + e.what());
    return {};
  }
}

// The pointers are cleared after their release, so a second call frees nothing twice. The
// environment is left alone for the next load.
void shutdown(AiSession& s) {
  if (s.session) s.api->ReleaseSession(s.session);
  if (s.memory) s.api->ReleaseMemoryInfo(s.memory);
  s.session = nullptr;
  s.memory = nullptr;
  s.input_names.clear();
  s.output_names.clear();
  s.ready = false;
  s.model_path.clear();
  s.device = "None";
}

}  // namespace

#else  // built without the ONNX Runtime headers: no model can be loaded

namespace {
// Carries just the fields the shared entries below read; `ready` never becomes true in this build.
struct AiSession {
  std::mutex mu;
  bool ready = false;
  std::string model_path;
  std::string device = "None";
};
AiSession& ai_session() {
  static AiSession* s = new AiSession;
  return *s;
}
// Opens the file only to tell an unreadable model from a build that cannot run one; the printed
// line differs, but the answer is false both ways.
bool ai_load_model(AiSession&, const std::string& path) {
  std::string err;
  const int fd = open_regular_file(path.c_str(), err);
  if (fd >= 0) ::close(fd);
  if (fd < 0) {
    print_line("[ai] cannot open model: " + path);
    return false;
  }
  print_line("[ai] FATAL: this build has no ONNX Runtime (run scripts/fetch-onnxruntime). Refusing to init.");
  return false;
}
bool warmup(AiSession&) { return false; }
std::vector<uint8_t> run_segmentation(AiSession&, std::span<const uint8_t>, uint32_t, uint32_t) { return {}; }
void shutdown(AiSession& s) {
  s.ready = false;
  s.model_path.clear();
  s.device = "None";
}
}  // namespace

#endif

// Each entry holds the session's mutex for its whole run; an exception that still reaches an
// entry is reported under the entry's name and answered with its failure value (guard.h).

bool init_ai_segmentation(std::string_view model_path) {
  // The lock is taken inside the lambda, so an exception releases it before guarded answers. The
  // view is copied to a string because opening the file needs a NUL-terminated path.
  return guarded("init_ai_segmentation", false, [&] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return ai_load_model(s, std::string(model_path));
  });
}

bool ai_warmup() {
  return guarded("ai_warmup", false, [] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return warmup(s);
  });
}

// Shares the mutex with loading and inference, so a call made during either waits until it ends.
bool ai_segmentation_ready() {
  return guarded("ai_segmentation_ready", false, [] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return s.ready;
  });
}

std::string get_active_ai_device() {
  return guarded("get_active_ai_device", std::string("None"), [] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return s.ready ? s.device : std::string("None");
  });
}

std::string get_active_ai_model() {
  return guarded("get_active_ai_model", std::string(), [] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return s.ready && !s.model_path.empty() ? model_name_of(s.model_path) : std::string();
  });
}

std::vector<uint8_t> segment_subject(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  // Empty input is answered before the lock, without waiting for a run in progress.
  if (rgba.empty() || width == 0 || height == 0) return {};
  try {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    return run_segmentation(s, rgba, width, height);
  } catch (const std::exception& e) {
    print_line(std::string("[ai] segment_subject FFI exception: ") + e.what());
  } catch (...) {
    print_line("[ai] segment_subject FFI unknown exception");
  }
  return {};
}

// Replaces alpha with the mask value and leaves colour alone: pixel 2 writes byte 11. Both lengths
// are checked before the first write, so a short buffer is left wholly unchanged; a longer mask is
// accepted and its rest ignored.
void apply_mask_to_alpha(std::span<uint8_t> rgba, std::span<const uint8_t> mask, uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (rgba.empty() || mask.empty() || mask.size() < pixels || rgba.size() / 4 < pixels) return;
  for (uint64_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = mask[i];
}

void ai_shutdown() {
  guarded("ai_shutdown", 0, [] {
    AiSession& s = ai_session();
    std::lock_guard lock(s.mu);
    shutdown(s);
    // guarded needs a value to return; this one is discarded.
    return 0;
  });
}

}  // namespace orvelo::engine
