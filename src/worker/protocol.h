#pragma once
// The meter's side of the exchange as the worker sees it: the boot rates by crystal and the
// meaning of each one-byte reply.

#include <cstdint>
#include <optional>
#include <string>

namespace qr {

// From the first-stage loader on, and after a run, the line always runs at this rate.
inline constexpr char kRunSettings[] = "115200,N,8,1";

// The crystals a meter may have, by crystal index: the window's crystal list, the commands'
// --crystal.
inline constexpr const char* kCrystals[] = {"4M", "8M", "13.5M", "16M", "27M"};

// The settings text of the boot ROM's rate for a crystal index (see kCrystals); nothing for an
// index without a crystal.
std::optional<std::string> BootSettings(uintptr_t crystalIndex);
// The box for a run asked for with a crystal index outside the table.
inline constexpr char kNoCrystalText[] =
    "No crystal is chosen.\nChoose the meter's crystal (4M, 8M, 13.5M, 16M or 27M), then start again.";

enum class ReplyKind {
  Loader1,        // 'W' (variant C) or 'V' (variant M); value: 1 for M
  Loader2,        // 'Z'
  ParamBlock,     // 'S'
  Section,        // 'A', 'C', 'F', 'B', 'E'; value: the letter
  FlashProgress,  // 1 to 16; value: the step
  Done,           // 'D'
  Ignored,        // anything else, 0x00 included
};

struct Reply {
  ReplyKind kind;
  uint8_t value;
};

// The one place where a reply byte gets its meaning.
Reply DecodeReply(uint8_t c);

// How far a run has come, by what the meter has been given. A reply means something only where a
// correct meter sends it: a stray byte, or the meter of an earlier run, must not be answered.
enum class RunStep {
  AwaitingBoot,  // the line is at the boot rate; only a boot request starts the run
  Loader1Sent,   // loader 1 is on the meter; it asks for loader 2
  Loader2Sent,   // loader 2 is on the meter; it asks for the parameter block
  ParamsSent,    // the meter asks for sections
  Programming,   // the meter has reported programming progress
};

// What the worker does with a reply at a step.
enum class ReplyAction {
  Act,      // the reply's step (which may be asked again a few times, see kMaxLoaderSends)
  Ignore,   // no reply at this step: nothing is sent, nothing is posted, the run goes on
  Fail,     // the meter did something no correct run does: the run ends as failed
};

ReplyAction ActionAt(RunStep step, Reply reply);

// A boot ROM that lost loader 1 asks for it again, and so does loader 1 for loader 2; past this
// many sends of the same loader in one run the meter is restarting again and again.
inline constexpr unsigned kMaxLoaderSends = 3;

// Why the worker ended a run itself (the value of STATUS_FAILED).
enum class RunFailure : uintptr_t {
  LoaderUnusable = 1,  // a loader file missing or refused: its box told the user
  FinishedEarly = 2,   // 'D' before programming began
  MeterRestarts = 3,   // a loader asked for too often, or a boot request once loader 2 ran
};

}  // namespace qr
