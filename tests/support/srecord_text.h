#pragma once
// Motorola S-record text made by the tests, with correct counts and checksums, so that srec_cat
// reads the same files as an independent oracle.

#include <cstdint>
#include <string>
#include <vector>

namespace qr::test {

using Bytes = std::vector<uint8_t>;

// One S3 record for `data` at `address`, without a line break.
std::string S3(uint32_t address, const Bytes& data);
// The S7 record with the entry address.
std::string S7(uint32_t entry);
// S3 records of `perLine` bytes covering `data` from `address`, each ending in "\n".
std::string S3Lines(uint32_t address, const Bytes& data, size_t perLine = 16);

// `n` bytes of a pattern that differs from its neighbours, starting from `seed`.
Bytes Pattern(size_t n, uint32_t seed = 1);

}  // namespace qr::test
