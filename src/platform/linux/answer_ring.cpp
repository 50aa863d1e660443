#include "platform/linux/answer_ring_owner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvelo::platform {

std::unique_ptr<AnswerRing> AnswerRing::create(std::string& why) {
  const int fd = memfd_create("orvelo-answers", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    why = std::string("creating the answer memory failed: ") + std::strerror(errno);
    return nullptr;
  }
  // Sealed at its size: the web process cannot shrink it under our copies.
  struct stat st {};
  void* base = MAP_FAILED;
  if (ftruncate(fd, off_t(ring::kTotalBytes)) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0 &&
      fstat(fd, &st) == 0)
    base = mmap(nullptr, ring::kTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    why = std::string("setting up the answer memory failed: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<AnswerRing>(new AnswerRing(fd, base, uint64_t(st.st_ino)));
}

AnswerRing::~AnswerRing() {
  munmap(base_, ring::kTotalBytes);
  close(fd_);
}

// The lowest free slot: one call at a time keeps reusing the same pages, already faulted in.
int AnswerRing::acquire(size_t size) {
  if (size > ring::kSlotBytes) return -1;
  for (uint32_t slot = 0; slot < ring::kSlots; ++slot) {
    uint32_t* state = ring::slot_state(base_, slot);
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 0) {
      __atomic_store_n(state, 1u, __ATOMIC_RELAXED);
      return int(slot);
    }
  }
  return -1;
}

char* AnswerRing::data(int slot) { return ring::slot_data(base_, uint32_t(slot)); }

}  // namespace orvelo::platform
