#pragma once
// The program's side of the answer memory (answer_ring.h): it fills slots, the extension frees them.
#include <memory>
#include <string>

#include "platform/linux/answer_ring.h"

namespace orvelo::platform {

class AnswerRing {
 public:
  static std::unique_ptr<AnswerRing> create(std::string& why);
  ~AnswerRing();
  AnswerRing(const AnswerRing&) = delete;
  AnswerRing& operator=(const AnswerRing&) = delete;

  // A free slot marked filled, or -1 when none is free or `size` does not fit one.
  int acquire(size_t size);
  // Frees a slot whose answer never went out.
  void release(int slot) { __atomic_store_n(ring::slot_state(base_, uint32_t(slot)), 0u, __ATOMIC_RELEASE); }
  char* data(int slot);
  int fd() const { return fd_; }
  // Tells this memory apart from an earlier one (a web process started again maps the new one).
  uint64_t id() const { return id_; }

 private:
  AnswerRing(int fd, void* base, uint64_t id) : fd_(fd), base_(base), id_(id) {}
  int fd_;
  void* base_;
  uint64_t id_;
};

}  // namespace orvelo::platform
