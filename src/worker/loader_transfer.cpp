// The two loaders the meter runs before it takes update data: the first-stage loader goes to the
// boot ROM at the boot rate, the second-stage loader to the first-stage loader at 115200 bit/s.
// Loader files have the section file form: a 4-byte big-endian count, the loader, a tag byte.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "image/big_endian.h"
#include "platform/file_io.h"
#include "platform/pause.h"
#include "worker/box_texts.h"
#include "worker/ui_thread.h"

namespace qr {
namespace {

constexpr size_t kBlockSize = 2048;
constexpr size_t kHeaderLen = 4;
constexpr size_t kMinLoaderFile = kHeaderLen + 1;  // the count and the tag byte, no loader at all
constexpr uint8_t kLoader1Lead = 0x18;

std::string VariantFolder(bool variantM) { return variantM ? "Qr7430M/" : "Qr7430C/"; }

// The boot ROM gets no acknowledgement to wait for: the pause is the time it takes the block in.
unsigned Loader1PauseMs(const std::string& crystalText) {
  if (crystalText == "4M") return 2300;
  if (crystalText == "27M") return 300;
  return 650;
}

// The whole loader file, or nothing after telling the user why. `openFailed` is the system's own
// text and comes first; the path and the reason follow on their own line.
std::optional<std::vector<uint8_t>> ReadLoaderFile(IMainWindow& window, const std::string& path,
                                                   const char* openFailed) {
  InputFile file;
  std::vector<uint8_t> bytes;
  bool read = file.Open(path);
  if (read) {
    bytes.resize(file.Size());
    read = file.ReadAt(0, bytes.data(), bytes.size());
  }
  if (!read) {
    window.MessageBox(std::string(openFailed) + "\n" + path + ": " + file.Reason(), "Error", BoxIcon::Warning);
    return std::nullopt;
  }
  if (bytes.size() < kMinLoaderFile) {
    window.MessageBox(std::string(box_text::kLoaderFile) + "\n" + path + "\nis " + std::to_string(bytes.size()) +
                          " bytes long: a loader file holds a 4-byte length, the loader and a tag byte, so "
                          "it has at least 5 bytes.\nNothing was sent.",
                      "Error", BoxIcon::Warning);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

bool CUIThread::SendLoader1() {
  std::string crystal = m_pMainDlg->CrystalText();
  std::string path = m_app.LibFile(VariantFolder(m_app.g_bVariantM) + "Pgm_" + crystal + ".bin");
  std::optional<std::vector<uint8_t>> file = ReadLoaderFile(*m_pMainDlg, path, box_text::kOpenPgm1Failed);
  if (!file) return false;
  size_t payload = file->size() - kMinLoaderFile;
  if (payload > kBlockSize) {
    // The boot ROM takes exactly one block; a cut loader would run as broken code on the meter.
    m_pMainDlg->MessageBox(std::string(box_text::kLoader1) + "\n" + path + "\nholds " + std::to_string(payload) +
                               " bytes, more than the 2048 bytes the boot ROM takes.\nNothing was sent.",
                           "Error", BoxIcon::Warning);
    return false;
  }
  m_comm.Write(&kLoader1Lead, 1);
  uint8_t block[kBlockSize] = {};
  std::memcpy(block, file->data() + kHeaderLen, payload);
  m_comm.Write(block, sizeof block);
  PauseMs(Loader1PauseMs(crystal));
  return true;
}

bool CUIThread::SendLoader2() {
  std::string variant = m_app.g_bVariantM ? "7430M" : "7430C";
  std::string path = m_app.LibFile(VariantFolder(m_app.g_bVariantM) + "Pgm_" + variant + ".bin");
  std::optional<std::vector<uint8_t>> file = ReadLoaderFile(*m_pMainDlg, path, box_text::kOpenPgm2Failed);
  if (!file) return false;
  // The header goes out unchanged: it tells the first-stage loader how much follows, so it must
  // be the file's own length less the tag byte.
  const uint32_t header = GetBigEndian32(file->data());
  if (header != file->size() - 1) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "\nhas the length 0x%X in its header, but the file is %zu bytes long: a loader file's header "
                  "holds its length less one (0x%zX).\nNothing was sent.",
                  header, file->size(), file->size() - 1);
    m_pMainDlg->MessageBox(std::string(box_text::kLoader2) + "\n" + path + text, "Error", BoxIcon::Warning);
    return false;
  }
  m_comm.Write(file->data(), kHeaderLen);
  PauseMs(30);
  const uint8_t* payload = file->data() + kHeaderLen;
  size_t payloadLen = file->size() - kMinLoaderFile;
  // As a section: a line that is gone (a write found it so, or its hang-up came during a pause)
  // takes no more blocks, and the hang-up handling that follows tells the user. A pulled adapter
  // would otherwise hold the run (and its dead descriptor) for 300 ms a block. A cancelled run
  // takes no more blocks either.
  for (size_t sent = 0; !m_comm.HungUp() && RunGoesOn(); sent += kBlockSize) {
    // The last, shorter block; for a whole number of blocks a write of nothing, paused all the same.
    const size_t block = std::min(kBlockSize, payloadLen - sent);
    m_comm.Write(payload + sent, block);
    if (m_comm.HungUp()) break;
    PauseMs(300);
    if (block < kBlockSize) break;
  }
  return true;
}

}  // namespace qr
