#include "platform/page_block.h"

#include <sys/mman.h>

#include <new>

namespace qr {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

PageBlock::PageBlock(size_t size) : m_size(size) {
  // One huge page more than needed, so that an aligned stretch fits; the kernel backs only the
  // pages that are touched.
  m_mappingSize = RoundUp(size, kHugePage) + kHugePage;
  m_mapping = mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m_mapping == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(m_mapping);
  m_data = reinterpret_cast<uint8_t*>(RoundUp(start, kHugePage));
  // Only a hint: without transparent huge pages the block is made of ordinary pages, as before.
  madvise(m_data, RoundUp(size, kHugePage), MADV_HUGEPAGE);
}

PageBlock::~PageBlock() { munmap(m_mapping, m_mappingSize); }

}  // namespace qr
