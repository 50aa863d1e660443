#pragma once
// Large pixel buffers. On our machines the first touch of fresh memory costs about a second per
// GiB when pages fault in one by one; buffers that are about to be written whole are mapped with
// their pages populated up front, which costs about half.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvelo::engine {

// An uninitialised byte buffer; throws std::bad_alloc when memory cannot be had.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t size);
  // For a buffer filled a piece at a time by several threads: its pages come in as they are
  // first written, so only what has been written takes memory.
  static LargeBuffer unpopulated(size_t size);
  // Mapped whatever its size, so that freeing it gives its pages back at once (the heap keeps
  // freed blocks of this size around).
  static LargeBuffer own_pages(size_t size);
  // Takes over a block from decoder_malloc holding `size` bytes.
  static LargeBuffer adopt_decoder_block(uint8_t* block, size_t size) noexcept;
  ~LargeBuffer() { release(); }
  LargeBuffer(LargeBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), kind_(o.kind_) {}
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      kind_ = o.kind_;
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void release() noexcept;

 private:
  static LargeBuffer unpopulated_from(size_t size, size_t map_threshold);
  enum class Kind : uint8_t { Heap, Mapped, Decoder };
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Kind kind_ = Kind::Heap;
};

// malloc-style hooks for the stb decoder, so its big output and plane buffers get the same
// treatment; blocks come zeroed; answer nullptr on failure.
void* decoder_malloc(size_t size) noexcept;
void* decoder_realloc(void* p, size_t size) noexcept;
void decoder_free(void* p) noexcept;

}  // namespace orvelo::engine
