#pragma once
// Files as the image jobs use them: open for reading with the length known, read in one go or line
// by line through a fixed buffer, create or truncate for writing. Every failure keeps the system's
// reason, so a box can tell the user why.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// Files held in memory, for tests and fuzzing. While a set is in use (UseMemoryFiles), every
// InputFile and OutputFile of the process works on it instead of the disk: a harness can feed the
// engine thousands of files a second without a write or a sync. Every path is a regular file; one
// that was never put there is missing ("No such file or directory").
class MemoryFiles {
 public:
  void Put(const std::string& path, std::string bytes);
  void Put(const std::string& path, std::string_view bytes);
  // The file's bytes, or nothing when there is no such file. The bytes stay valid as long as the
  // holder keeps them, even when the file is replaced meanwhile.
  std::shared_ptr<const std::string> Find(const std::string& path) const;
  void Clear();

  // An empty string to build a file in, with room for at least `size` bytes when a file replaced
  // earlier left such room behind. A fuzzer replaces the same megabyte-sized files thousands of
  // times a second; fresh memory for each would cost it a page fault every 4 KiB.
  std::string TakeBuffer(size_t size);

 private:
  static constexpr size_t kSpareBuffers = 4;

  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<std::string>, std::less<>> m_files;
  std::vector<std::string> m_spares;  // the bytes of replaced files nobody held any more
};

// Puts the process's files in `files` from now on; nullptr gives them back to the disk.
void UseMemoryFiles(MemoryFiles* files);

// Why `path` is not read as a file: "is a directory" or "is not a regular file" (a device or a
// FIFO, whose reading may wait for ever or never end). Empty for a regular file, and when nothing
// is there to look at.
std::string NotARegularFile(const std::string& path);

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens a regular file only: anything else is refused at once, with NotARegularFile's reason.
  bool Open(const std::string& path);
  uint64_t Size() const { return m_size; }

  // Reads exactly `n` bytes from `offset`; a file that ends first counts as a failure.
  bool ReadAt(uint64_t offset, uint8_t* dst, size_t n);
  // Reads what comes next, at most `n` bytes; 0 at the end, -1 on failure.
  long Read(char* dst, size_t n);

  // The system's reason for the last failure ("No such file or directory").
  const std::string& Reason() const { return m_reason; }

 private:
  void Fail(int error);
  bool OpenInMemory(const MemoryFiles& files, const std::string& path);

  int m_fd = -1;
  std::shared_ptr<const std::string> m_memory;  // the file's bytes when it is held in memory
  uint64_t m_position = 0;                      // where Read goes on, in a file held in memory
  uint64_t m_size = 0;
  std::string m_reason;
};

// Lines of a text file without their line break (LF, or CR LF). The last line needs no break.
// Lines come out of one fixed buffer and stay valid until the next call; a line longer than the
// buffer is cut to the buffer's length, which no record of our files comes near.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit LineReader(InputFile& file);

  // False at the end of the file and on a read failure (then Failed() is true).
  bool Next(std::string_view& line);
  bool Failed() const { return m_failed; }

 private:
  bool Fill();
  bool SkipRestOfLine();

  InputFile& m_file;
  std::unique_ptr<char[]> m_buffer;
  size_t m_begin = 0;  // start of the unread text
  size_t m_end = 0;    // end of the text read so far
  bool m_eof = false;
  bool m_failed = false;
  bool m_skipRest = false;  // the last line handed out was cut: its rest is still to be passed over
};

// A file saved whole or not at all. Create() writes to a temporary file in the target's folder;
// Close(), once every write succeeded, renames it over the target. A failure, or an object that
// goes without a successful Close(), removes the temporary file and leaves the old file whole.
// A target that exists and is no regular file (a device) is written in place; a symlink's target
// is replaced and the link kept.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Create(const std::string& path);
  bool Write(const void* data, size_t n);
  // Puts the file in place. It reports what the system could only tell at the end (a full disk on
  // a network folder), and fails after any failed write.
  bool Close();

  // Whether the target is a file of its own (false for a device written in place), which may get
  // companions beside it.
  bool ReplacesAFile() const { return !m_inPlace; }
  const std::string& Reason() const { return m_reason; }

 private:
  void Fail(int error);
  void Discard();

  int m_fd = -1;
  MemoryFiles* m_memoryFiles = nullptr;  // the set the file goes to when it is held in memory
  std::string m_memoryBytes;              // what was written to it so far
  bool m_failed = false;
  bool m_inPlace = false;
  std::string m_target;     // the file the written one replaces
  std::string m_temporary;  // the file written, beside the target; empty when written in place
  std::string m_reason;
};

}  // namespace qr
