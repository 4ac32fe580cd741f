#include <iterator>

#include "worker/protocol.h"

namespace qr {

std::optional<std::string> BootSettings(uintptr_t crystalIndex) {
  // Index 2 (13.5M) is the faster of the two middle crystals: 57600 before 38400 is right.
  static constexpr const char* kBootRates[] = {"9600", "19200", "57600", "38400", "115200"};
  if (crystalIndex >= std::size(kBootRates)) return std::nullopt;
  return std::string(kBootRates[crystalIndex]) + ",N,8,1";
}

Reply DecodeReply(uint8_t c) {
  switch (c) {
    case 'W': return {ReplyKind::Loader1, 0};
    case 'V': return {ReplyKind::Loader1, 1};
    case 'Z': return {ReplyKind::Loader2, 0};
    case 'S': return {ReplyKind::ParamBlock, 0};
    case 'A':
    case 'C':
    case 'F':
    case 'B':
    case 'E': return {ReplyKind::Section, c};
    case 'D': return {ReplyKind::Done, 0};
    default: break;
  }
  if (c >= 1 && c <= 16) return {ReplyKind::FlashProgress, c};
  return {ReplyKind::Ignored, c};
}

ReplyAction ActionAt(RunStep step, Reply reply) {
  using enum ReplyAction;
  switch (reply.kind) {
    case ReplyKind::Loader1:
      // Loader 1 again while the meter has only loader 1: its boot ROM did not take the block.
      // Once loader 2 runs, the boot ROM is heard only if the meter restarted.
      if (step == RunStep::AwaitingBoot || step == RunStep::Loader1Sent) return Act;
      return Fail;
    case ReplyKind::Loader2:
      return step == RunStep::Loader1Sent || step == RunStep::Loader2Sent ? Act : Ignore;
    case ReplyKind::ParamBlock:
      return step == RunStep::Loader2Sent || step == RunStep::ParamsSent ? Act : Ignore;
    case ReplyKind::Section:
    case ReplyKind::FlashProgress:
      // The meter may program section by section: a section may follow programming progress.
      return step == RunStep::ParamsSent || step == RunStep::Programming ? Act : Ignore;
    case ReplyKind::Done:
      // Before the boot request a 'D' is an earlier run's; before programming it is a lie.
      if (step == RunStep::AwaitingBoot) return Ignore;
      return step == RunStep::Programming ? Act : Fail;
    case ReplyKind::Ignored:
      return Ignore;
  }
  return Ignore;
}

}  // namespace qr
