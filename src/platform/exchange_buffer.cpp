/*
 * Keeps the bytes in order with a release store on the first byte, paired with the acquire load in
 * First(), so the bytes behind it need only relaxed access.
 */
#include "platform/exchange_buffer.h"

#include <algorithm>

namespace qr {

ExchangeBuffer::ExchangeBuffer() {
  for (auto& b : m_bytes) b.store(0, std::memory_order_relaxed);
}

uint8_t ExchangeBuffer::At(size_t i) const {
  return i < kSize ? m_bytes[i].load(std::memory_order_relaxed) : 0;
}

void ExchangeBuffer::Store(const uint8_t* data, size_t n) {
  n = std::min(n, kSize);
  if (n == 0) return;
  for (size_t i = 1; i < n; ++i) m_bytes[i].store(data[i], std::memory_order_relaxed);
  m_bytes[0].store(data[0], std::memory_order_release);
}

std::vector<uint8_t> ExchangeBuffer::Copy(size_t n) const {
  n = std::min(n, kSize);
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  // First() comes before the loop: its acquire load makes the later relaxed loads see what was
  // stored ahead of the value it returned.
  out[0] = First();
  for (size_t i = 1; i < n; ++i) out[i] = m_bytes[i].load(std::memory_order_relaxed);
  return out;
}

void ExchangeBuffer::Zero(size_t n) {
  n = std::min(n, kSize);
  if (n == 0) return;
  for (size_t i = 1; i < n; ++i) m_bytes[i].store(0, std::memory_order_relaxed);
  m_bytes[0].store(0, std::memory_order_release);
}

}  // namespace qr
