#include "pyramid_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace orvelo::engine {
namespace {

// Below this, malloc is as good; the fuzz build keeps everything on the heap where the address
// sanitizer can see it.
#ifdef ORVELO_PLAIN_ALLOC
constexpr size_t kMapThreshold = SIZE_MAX;
#else
constexpr size_t kMapThreshold = size_t(8) << 20;
#endif

void* map_pages(size_t size, int flags) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* map_populated(size_t size) noexcept { return map_pages(size, MAP_POPULATE); }

// Decoder blocks carry their size and kind in front of the bytes handed out.
struct alignas(64) BlockHeader {
  size_t size;
  bool mapped;
};
constexpr size_t kHeader = sizeof(BlockHeader);

}  // namespace

LargeBuffer::LargeBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  if (size >= kMapThreshold) {
    data_ = static_cast<uint8_t*>(map_populated(size));
    kind_ = Kind::Mapped;
  } else {
    data_ = static_cast<uint8_t*>(std::malloc(size));
  }
  if (!data_) {
    size_ = 0;
    throw std::bad_alloc();
  }
}

LargeBuffer LargeBuffer::unpopulated(size_t size) { return unpopulated_from(size, kMapThreshold); }

LargeBuffer LargeBuffer::own_pages(size_t size) {
#ifdef ORVELO_PLAIN_ALLOC
  return unpopulated_from(size, kMapThreshold);
#else
  return unpopulated_from(size, 0);
#endif
}

LargeBuffer LargeBuffer::unpopulated_from(size_t size, size_t map_threshold) {
  LargeBuffer b;
  if (size == 0) return b;
  if (size >= map_threshold) {
    b.data_ = static_cast<uint8_t*>(map_pages(size, 0));
    b.kind_ = Kind::Mapped;
  } else {
    b.data_ = static_cast<uint8_t*>(std::malloc(size));
  }
  if (!b.data_) throw std::bad_alloc();
  b.size_ = size;
  return b;
}

LargeBuffer LargeBuffer::adopt_decoder_block(uint8_t* block, size_t size) noexcept {
  LargeBuffer b;
  b.data_ = block;
  b.size_ = block ? size : 0;
  b.kind_ = Kind::Decoder;
  return b;
}

void LargeBuffer::release() noexcept {
  if (!data_) return;
  if (kind_ == Kind::Mapped) ::munmap(data_, size_);
  else if (kind_ == Kind::Decoder) decoder_free(data_);
  else std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void* decoder_malloc(size_t size) noexcept {
  if (size > SIZE_MAX - kHeader) return nullptr;
  const size_t total = size + kHeader;
  const bool mapped = total >= kMapThreshold;
  // Zeroed: the decoder reads some of its own tables before it has filled them (a progressive
  // JPEG scan naming a Huffman table it never defined), and zeros keep those reads in bounds.
  void* base = mapped ? map_populated(total) : std::calloc(1, total);
  if (!base) return nullptr;
  auto* h = static_cast<BlockHeader*>(base);
  h->size = size;
  h->mapped = mapped;
  return static_cast<uint8_t*>(base) + kHeader;
}

void decoder_free(void* p) noexcept {
  if (!p) return;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - kHeader);
  if (h->mapped) ::munmap(h, h->size + kHeader);
  else std::free(h);
}

void* decoder_realloc(void* p, size_t size) noexcept {
  if (!p) return decoder_malloc(size);
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - kHeader);
  if (!h->mapped && size < kMapThreshold - kHeader) {
    const size_t old = h->size;
    void* base = std::realloc(h, size + kHeader);
    if (!base) return nullptr;
    static_cast<BlockHeader*>(base)->size = size;
    uint8_t* p2 = static_cast<uint8_t*>(base) + kHeader;
    if (size > old) std::memset(p2 + old, 0, size - old);
    return p2;
  }
  void* q = decoder_malloc(size);
  if (!q) return nullptr;
  std::memcpy(q, p, h->size < size ? h->size : size);
  decoder_free(p);
  return q;
}

}  // namespace orvelo::engine
