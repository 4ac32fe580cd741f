#pragma once
// Version information stored in the program file itself, as a version resource is: the build puts
// a small record into an ELF section of each executable, and the program reads it back from its
// own file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qr {

inline constexpr char kVersionSectionName[] = ".qr7430.version";

// The record as it sits in the section. Each version has four parts, most significant first.
struct VersionRecord {
  char magic[8];  // "QRVERS1\0"
  uint16_t product[4];
  uint16_t file[4];
};

struct FixedVersion {
  std::array<uint16_t, 4> product{};
  std::array<uint16_t, 4> file{};
};

// The version record of an ELF program file; nothing when the file has no (valid) record.
std::optional<FixedVersion> ReadVersionInfo(const std::string& programFile);

// "V<major>.<minor><third><fourth> Build <file parts, two digits each at least>".
std::string FormatVersionString(const FixedVersion& version);

// The running program's version text, or "" when its file carries no version information.
std::string GetVersionString();

}  // namespace qr
