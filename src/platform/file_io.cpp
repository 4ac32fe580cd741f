/*
 * Reads files in pieces or by line, and saves them so that a regular target is replaced only by a
 * finished file. Open and Create look at the process-wide memory set and settle whether the object
 * works on memory or on a descriptor; later calls follow that choice. LineReader pulls its text
 * through InputFile::Read and so moves that file's read position, which ReadAt leaves alone. A
 * save runs Create, Write, then Close; Discard clears away what Close did not finish.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qr {

namespace {

// The set is borrowed, not owned. An OutputFile keeps its pointer from Create to Close, so the set
// must outlive such a save even after UseMemoryFiles(nullptr).
std::atomic<MemoryFiles*> g_memoryFiles{nullptr};

std::string KindProblem(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  return S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
}

}  // namespace

void MemoryFiles::Put(const std::string& path, std::string bytes) {
  auto file = std::make_shared<std::string>(std::move(bytes));
  std::lock_guard lock(m_mutex);
  std::shared_ptr<std::string>& slot = m_files[path];
  // A count of 1 means that only the map holds the bytes, and Find cannot hand out another share
  // while the mutex is held. Bytes a reader still holds are left alone and go with their last
  // holder.
  if (slot && slot.use_count() == 1) {
    // Nobody reads the old bytes any more: their room is kept for the next file. The smallest
    // room goes when there are too many.
    m_spares.push_back(std::move(*slot));
    if (m_spares.size() > kSpareBuffers) {
      auto smallest = std::min_element(m_spares.begin(), m_spares.end(),
                                       [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
      m_spares.erase(smallest);
    }
  }
  slot = std::move(file);
}

void MemoryFiles::Put(const std::string& path, std::string_view bytes) {
  // TakeBuffer has released the mutex before the other Put locks it; holding it across both would
  // deadlock, as std::mutex is not recursive.
  std::string file = TakeBuffer(bytes.size());
  file.assign(bytes);
  Put(path, std::move(file));
}

std::string MemoryFiles::TakeBuffer(size_t size) {
  std::lock_guard lock(m_mutex);
  if (m_spares.empty()) return {};
  // The smallest room that is large enough, or else the largest there is.
  auto best = m_spares.begin();
  for (auto it = m_spares.begin(); it != m_spares.end(); ++it) {
    const bool fits = it->capacity() >= size, bestFits = best->capacity() >= size;
    // With spares of 10, 50 and 200 KB, a request for 40 KB ends at 50: it replaces 10 because it
    // fits, and 200 fits but is larger. A request for 500 KB climbs to 200.
    if (fits ? !bestFits || it->capacity() < best->capacity() : !bestFits && it->capacity() > best->capacity()) best = it;
  }
  std::string taken = std::move(*best);
  m_spares.erase(best);
  taken.clear();
  return taken;
}

std::shared_ptr<const std::string> MemoryFiles::Find(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  auto it = m_files.find(path);
  return it == m_files.end() ? nullptr : it->second;
}

void MemoryFiles::Clear() {
  std::lock_guard lock(m_mutex);
  m_files.clear();
  m_spares.clear();
}

void UseMemoryFiles(MemoryFiles* files) { g_memoryFiles = files; }

std::string NotARegularFile(const std::string& path) {
  if (g_memoryFiles) return {};
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? KindProblem(st) : std::string();
}

InputFile::~InputFile() {
  if (m_fd >= 0) ::close(m_fd);
}

void InputFile::Fail(int error) { m_reason = std::strerror(error); }

bool InputFile::OpenInMemory(const MemoryFiles& files, const std::string& path) {
  m_memory = files.Find(path);
  m_position = 0;
  if (!m_memory) {
    Fail(ENOENT);
    return false;
  }
  m_size = m_memory->size();
  return true;
}

bool InputFile::Open(const std::string& path) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_memory.reset();
  if (MemoryFiles* files = g_memoryFiles) return OpenInMemory(*files, path);
  // Looked at before the open: opening a FIFO for reading waits for a writer.
  if (std::string problem = NotARegularFile(path); !problem.empty()) {
    m_reason = problem;
    return false;
  }
  // Non-blocking and no controlling terminal, in case something else took the path meanwhile.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (m_fd < 0) {
    Fail(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) {
    Fail(errno);
  } else if (std::string problem = KindProblem(st); !problem.empty()) {
    m_reason = problem;
  } else {
    m_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }
  ::close(m_fd);
  m_fd = -1;
  return false;
}

bool InputFile::ReadAt(uint64_t offset, uint8_t* dst, size_t n) {
  if (m_memory) {
    // Subtracting keeps the test from wrapping, as offset + n could for huge values. With a size
    // of 100, offset 90 and n 20, 20 > 10 is refused.
    if (offset > m_size || n > m_size - offset) {
      m_reason = "the file ended early (was it changed while it was read?)";
      return false;
    }
    std::memcpy(dst, m_memory->data() + offset, n);
    return true;
  }
  while (n > 0) {
    ssize_t got = ::pread(m_fd, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(errno);
      return false;
    }
    if (got == 0) {
      m_reason = "the file ended early (was it changed while it was read?)";
      return false;
    }
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

long InputFile::Read(char* dst, size_t n) {
  if (m_memory) {
    const size_t got = std::min<uint64_t>(n, m_size - m_position);
    std::memcpy(dst, m_memory->data() + m_position, got);
    m_position += got;
    return static_cast<long>(got);
  }
  for (;;) {
    ssize_t got = ::read(m_fd, dst, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

LineReader::LineReader(InputFile& file) : m_file(file), m_buffer(new char[kBufferSize]) {}

// Slides the unread text to the front so that the free room lies behind it. Next calls this only
// with less than a full buffer unread, so at least one byte is asked for and a result of 0 means
// the end of the file.
bool LineReader::Fill() {
  if (m_begin > 0) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  long got = m_file.Read(m_buffer.get() + m_end, kBufferSize - m_end);
  if (got < 0) {
    m_failed = true;
    return false;
  }
  if (got == 0) m_eof = true;
  m_end += static_cast<size_t>(got);
  return true;
}

// Reads over the whole buffer, which is free because the cut line filled it and has been used up.
// If 100 bytes arrive with the break at index 29, m_begin becomes 30 and m_end 100, and the next
// line starts there.
bool LineReader::SkipRestOfLine() {
  m_skipRest = false;
  char* base = m_buffer.get();
  for (;;) {
    long got = m_file.Read(base, kBufferSize);
    if (got < 0) {
      m_failed = true;
      return false;
    }
    if (got == 0) {
      m_eof = true;
      m_begin = m_end = 0;
      return true;
    }
    if (auto* lf = static_cast<char*>(std::memchr(base, '\n', static_cast<size_t>(got)))) {
      m_begin = static_cast<size_t>(lf - base) + 1;
      m_end = static_cast<size_t>(got);
      return true;
    }
  }
}

bool LineReader::Next(std::string_view& line) {
  // Put off until now because the cut line's view pointed into the buffer that the skipping
  // overwrites.
  if (m_skipRest && !SkipRestOfLine()) return false;
  size_t searched = 0;  // bytes after m_begin known to hold no line break
  for (;;) {
    const char* text = m_buffer.get() + m_begin;
    size_t available = m_end - m_begin;
    if (auto* lf = static_cast<const char*>(std::memchr(text + searched, '\n', available - searched))) {
      line = std::string_view(text, static_cast<size_t>(lf - text));
      // The carriage return is counted here before it is cut off: for "ab\r\n" line holds 3 bytes,
      // m_begin moves on by 4 and the caller gets "ab".
      m_begin += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    searched = available;
    if (m_eof) break;
    if (available == kBufferSize) {
      // A line as long as the whole buffer: hand out its start, pass over the rest next time.
      line = std::string_view(text, available);
      m_begin = m_end;
      m_skipRest = true;
      return true;
    }
    if (!Fill()) return false;
  }
  if (m_begin == m_end) return false;  // nothing after the last line break
  line = std::string_view(m_buffer.get() + m_begin, m_end - m_begin);
  m_begin = m_end;
  if (line.back() == '\r') line.remove_suffix(1);
  return true;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Fail(int error) {
  if (!m_failed) m_reason = std::strerror(error);  // the first failure is the one that tells why
  m_failed = true;
}

// Can run more than once: each member is reset once dealt with, and after a successful Close no
// temporary name is left to unlink.
void OutputFile::Discard() {
  m_memoryFiles = nullptr;
  m_memoryBytes.clear();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
  m_temporary.clear();
}

bool OutputFile::Create(const std::string& path) {
  Discard();
  m_failed = false;
  m_inPlace = false;
  m_reason.clear();
  m_target = path;
  if (MemoryFiles* files = g_memoryFiles) {
    m_memoryFiles = files;
    m_memoryBytes = files->TakeBuffer(SIZE_MAX);  // the size is not known yet: the largest room there is
    return true;
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    Fail(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device (or a FIFO) is written in place; non-blocking only for the open, so that a FIFO
    // without a reader fails at once instead of waiting for one.
    m_inPlace = true;
    m_fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Blocking is switched back on because Write takes every error but EINTR as final, including
    // the EAGAIN of a full FIFO.
    if (m_fd < 0 || ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      Fail(errno);
      Discard();
      return false;
    }
    return true;
  }
  if (exists) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) m_target = resolved;  // through a symlink: the link stays
  }
  // Beside the target, so that the rename stays on one file system.
  const size_t slash = m_target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : m_target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For /data/a.hex, process 812 and counter 3 this gives /data/.a.hex.812-3.tmp. The counter
    // keeps saves of one process apart; O_EXCL refuses a name already there, and the next number
    // is tried.
    std::string temporary = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++) + ".tmp";
    m_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd >= 0) {
      m_temporary = temporary;
      // The mode passed to open is cut by the umask, fchmod's is not; 07777 masks off the file
      // type bits.
      if (exists) ::fchmod(m_fd, st.st_mode & 07777);  // the file keeps its permissions
      return true;
    }
    if (errno != EEXIST) break;
  }
  Fail(errno);
  return false;
}

bool OutputFile::Write(const void* data, size_t n) {
  if (m_memoryFiles && !m_failed) {
    m_memoryBytes.append(static_cast<const char*>(data), n);
    return true;
  }
  if (m_fd < 0 || m_failed) return false;
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = ::write(m_fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      Fail(errno);
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool OutputFile::Close() {
  // Only now does the file appear in the set; a save dropped before Close leaves the earlier bytes
  // there.
  if (m_memoryFiles) {
    m_memoryFiles->Put(m_target, std::move(m_memoryBytes));
    m_memoryFiles = nullptr;
    m_memoryBytes.clear();
    return true;
  }
  if (m_fd < 0) return !m_failed;
  // Only a file whose every byte has reached the disk replaces the old one.
  if (!m_temporary.empty() && !m_failed && ::fdatasync(m_fd) != 0) Fail(errno);
  const int fd = m_fd;
  // Cleared before the close so that Discard, run after a failure, cannot close the same number
  // again when it may belong to another file.
  m_fd = -1;
  if (::close(fd) != 0) Fail(errno);
  // The rename comes last and swaps the name in one step, so whoever opens the target meanwhile
  // finds either the old file or the finished new one.
  if (!m_temporary.empty() && !m_failed && ::rename(m_temporary.c_str(), m_target.c_str()) != 0) Fail(errno);
  if (m_failed) {
    Discard();
    return false;
  }
  m_temporary.clear();
  return true;
}

}  // namespace qr
