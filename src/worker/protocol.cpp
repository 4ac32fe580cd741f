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

}  // namespace qr
