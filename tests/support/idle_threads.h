#pragma once
// Whether a process left alone stays idle: after a pulled cable no thread may spin on the dead line.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <time.h>

namespace qr::test {

// Watches the whole process for `span` of wall time: idle threads take next to no processor time,
// a spinning one takes its core (or its share of one on a loaded machine, which a third stays
// well under). Judged against the time that really passed, which a loaded machine stretches.
inline testing::AssertionResult NoThreadSpins(std::chrono::milliseconds span = std::chrono::milliseconds(300)) {
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto wallBefore = std::chrono::steady_clock::now();
  const auto cpuBefore = cpu();
  std::this_thread::sleep_for(span);  // a span to watch: there is no event to wait for
  const auto used = std::chrono::duration<double, std::milli>(cpu() - cpuBefore).count();
  const auto passed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore).count();
  if (used * 3 < passed) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "a thread spins: the process used " << used << " ms of processor time in "
                                     << passed << " ms";
}

}  // namespace qr::test
