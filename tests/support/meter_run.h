#pragma once
// The end of a test that played a simulated meter: its runs are stopped and waited for, and a
// failed test shows the meter's transcript, which tells what the line carried.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "meter_sim.h"

namespace qr::test {

inline void EndMeterRuns(sim::MeterSim* meter, std::future<bool>& runs, bool testFailed) {
  if (meter) meter->Stop();
  if (runs.valid()) runs.wait();
  if (!meter || !testFailed) return;
  std::string transcript;
  for (const std::string& line : meter->Transcript()) transcript += line + "\n";
  ADD_FAILURE() << "the meter's transcript:\n" << transcript;
}

}  // namespace qr::test
