/*
 * Reads the version record out of a 64-bit ELF file and formats it as text. FindRecord goes from
 * the file header to the section name table, then walks the section headers until a name matches;
 * GetVersionString applies this to the program's own file. A failure on the way gives an empty
 * result, which ends as an empty string.
 */
#include "platform/version_info.h"

#include <elf.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/app_dir.h"
#include "platform/file_io.h"

namespace qr {
namespace {

template <typename T>
bool ReadStruct(InputFile& file, uint64_t offset, T& out) {
  return file.ReadAt(offset, reinterpret_cast<uint8_t*>(&out), sizeof out);
}

// The record from the section of that name, looked up through the section header table.
std::optional<FixedVersion> FindRecord(InputFile& file) {
  Elf64_Ehdr header;
  // The entry size must equal the struct's because offsets below step by sizeof(Elf64_Shdr). The
  // index test also refuses a file with no sections.
  if (!ReadStruct(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  Elf64_Shdr names;
  if (!ReadStruct(file, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names))
    return std::nullopt;
  // Counts the closing NUL, so a longer name that merely starts the same does not match.
  constexpr size_t kNameLength = sizeof kVersionSectionName;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!ReadStruct(file, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), section)) return std::nullopt;
    char name[kNameLength] = {};
    // The first test keeps the subtraction from wrapping below zero. Near the table's end fewer
    // bytes are read, and the rest of name stays zero.
    if (section.sh_name >= names.sh_size || !file.ReadAt(names.sh_offset + section.sh_name,
                                                         reinterpret_cast<uint8_t*>(name),
                                                         std::min<uint64_t>(kNameLength, names.sh_size - section.sh_name)))
      continue;
    if (std::memcmp(name, kVersionSectionName, kNameLength) != 0) continue;
    VersionRecord record;
    // Eight bytes take in the literal's NUL. A bad record under the right name ends the search.
    if (section.sh_size < sizeof record || !ReadStruct(file, section.sh_offset, record) ||
        std::memcmp(record.magic, "QRVERS1", 8) != 0)
      return std::nullopt;
    FixedVersion version;
    std::memcpy(version.product.data(), record.product, sizeof record.product);
    std::memcpy(version.file.data(), record.file, sizeof record.file);
    return version;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FixedVersion> ReadVersionInfo(const std::string& programFile) {
  InputFile file;
  if (!file.Open(programFile)) return std::nullopt;
  return FindRecord(file);
}

std::string FormatVersionString(const FixedVersion& v) {
  char text[96];
  // Product 1, 2, 3, 4 and file 5, 6, 7, 123 give "V1.234 Build 050607123": %02d pads but never
  // cuts.
  std::snprintf(text, sizeof text, "V%d.%d%d%d Build %02d%02d%02d%02d", v.product[0], v.product[1], v.product[2],
                v.product[3], v.file[0], v.file[1], v.file[2], v.file[3]);
  return text;
}

std::string GetVersionString() {
  std::optional<FixedVersion> version = ReadVersionInfo(ProgramFile());
  return version ? FormatVersionString(*version) : std::string();
}

}  // namespace qr
