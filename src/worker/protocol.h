#pragma once
// The meter's side of the exchange as the worker sees it: the boot rates by crystal and the
// meaning of each one-byte reply.

#include <cstdint>
#include <optional>
#include <string>

namespace qr {

// From the first-stage loader on, and after a run, the line always runs at this rate.
inline constexpr char kRunSettings[] = "115200,N,8,1";

// The settings text of the boot ROM's rate for a crystal index (0 "4M", 1 "8M", 2 "13.5M",
// 3 "16M", 4 "27M"); nothing for an index without a crystal.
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

}  // namespace qr
