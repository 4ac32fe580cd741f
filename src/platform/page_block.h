#pragma once
// A zeroed block of memory for the large buffers that every image job touches whole. It asks the
// kernel for 2 MiB pages: touching 1.5 MiB in 4 KiB pages takes some 400 page faults, which on a
// virtual machine cost more than the work done in the memory (about 17 us each, measured).

#include <cstddef>
#include <cstdint>

namespace qr {

class PageBlock {
 public:
  // Throws std::bad_alloc when the system has no memory to give.
  explicit PageBlock(size_t size);
  ~PageBlock();
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  uint8_t* Data() const { return m_data; }
  size_t Size() const { return m_size; }

 private:
  void* m_mapping = nullptr;
  size_t m_mappingSize = 0;
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

// The deleter of a view into a PageBlock, which frees nothing: the block owns the memory.
struct KeptByPageBlock {
  void operator()(uint8_t*) const {}
};

}  // namespace qr
