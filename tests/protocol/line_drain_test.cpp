// The port after the first-stage loader is closed and reopened at 115200 bit/s, and closing
// drops what has not left the line. On a line with its real timing, the loader must still arrive
// whole at every crystal.

#include "protocol/worker_fixture.h"

namespace qr::test {
namespace {

class TimedLine : public WorkerOnScriptedPort {
 protected:
  TimedLine() : WorkerOnScriptedPort(ScriptedPort::Line::Timed) {}
};

struct DrainCase {
  uintptr_t crystal;
  const char* text;
  bool driverWaits;      // false: a driver that cannot tell when its bytes have left
  size_t arrived;        // of the 2,049 bytes of loader 1
  double reopenAfterMs;  // virtual time from the request to the reopen
};
std::string CaseName(const DrainCase& c) { return CrystalName(c.text) + (c.driverWaits ? "" : "WithoutTheWait"); }
void PrintTo(const DrainCase& c, std::ostream* os) { *os << CaseName(c); }

class LoaderOneOnTheLine : public TimedLine, public testing::WithParamInterface<DrainCase> {};

TEST_P(LoaderOneOnTheLine, ArrivesWholeBeforeThePortIsReopened) {
  const DrainCase& c = GetParam();
  std::string payload = Pattern(2048, 4);
  WriteSectionFile(std::string("Qr7430C/Pgm_") + c.text + ".bin", payload);
  window.SetCrystalText(c.text);
  if (!c.driverWaits) port->IgnoreWaitUntilSent();
  StartUpdate(c.crystal);

  Reply("W");
  EXPECT_EQ(port->Delivered(), ("\x18" + payload).substr(0, c.arrived));
  EXPECT_EQ(port->Dropped(), 2049 - c.arrived);
  EXPECT_NEAR(port->NowMs(), c.reopenAfterMs, 0.01);
  EXPECT_EQ(port->Rate(), 115200u);
}

// 2,049 characters of 10 bits: 2,134 ms at 9600, 1,067 ms at 19200, 534 ms at 38400, 356 ms at
// 57600 and 178 ms at 115200 bit/s. Only at 8M does the crystal pause (650 ms) fall short.
INSTANTIATE_TEST_SUITE_P(
    Crystals, LoaderOneOnTheLine,
    testing::Values(DrainCase{0, "4M", true, 2049, 2300}, DrainCase{1, "8M", true, 2049, 2049 * 10 / 19.2},
                    DrainCase{2, "13.5M", true, 2049, 650}, DrainCase{3, "16M", true, 2049, 650},
                    DrainCase{4, "27M", true, 2049, 300},
                    // Without the wait the reopen at 8M cuts the loader after 650 ms of line time.
                    DrainCase{1, "8M", false, 1248, 650}, DrainCase{0, "4M", false, 2049, 2300}),
    [](const testing::TestParamInfo<DrainCase>& info) { return CaseName(info.param); });

}  // namespace
}  // namespace qr::test
