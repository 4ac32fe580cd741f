// The live page's server over a real socket, and the rules of its address and its token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "station/page_server.h"
#include "support/temp_dir.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// A connection to the server at `url` with a small receive buffer, as a page that reads slowly has.
int Connect(const std::string& url) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

void Send(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())); }

// Everything until the server closes the connection (or resets it); nothing when it has not
// within 30 s.
std::optional<std::string> ReadToTheEnd(int fd) {
  std::string got;
  char buffer[65536];
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno == ECONNRESET) return got;
    else return std::nullopt;
  }
  return std::nullopt;
}

TEST(PageServer, APageThatTakesNothingIsDroppedAndTheStationsLinesNeverWaitForIt) {
  station::PageLimits limits;
  limits.pendingBytes = 64 * 1024;
  station::PageServer server({"line 3", "", "27M", "tool"},
                         [] { return std::vector<station::StationBoard::Row>{{"1", "/dev/ttyUSB0", "waiting"}}; }, {},
                         std::nullopt, limits);
  std::string why;
  ASSERT_TRUE(server.Start(*station::ParseServeAddress("127.0.0.1:0"), why)) << why;
  std::FILE* lines = server.EventFile(nullptr);
  const int page = Connect(server.Url());
  Send(page, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");

  // 32 MiB of event lines while the page takes nothing: far more than the kernel's socket buffers
  // (up to 4 MiB to send on loopback) and the page's queue can hold together.
  constexpr int kLines = 16384;
  const std::string line = R"({"v":1,"t":1.0,"event":"log","port":"1","text":")" + std::string(2000, 'x') + "\"}\n";
  auto station = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) std::fputs(line.c_str(), lines);
  });
  ASSERT_EQ(station.wait_for(60s), std::future_status::ready) << "the station's lines waited for a page";

  const int other = Connect(server.Url());
  Send(other, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<std::string> status = ReadToTheEnd(other);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("HTTP/1.1 200", 0), 0u) << *status;
  EXPECT_NE(status->find("\"station\":\"line 3\""), std::string::npos) << *status;

  // The page that fell behind was dropped: what it can still read ends, far short of the lines.
  std::optional<std::string> events = ReadToTheEnd(page);
  ASSERT_TRUE(events) << "the page that took nothing was never dropped";
  EXPECT_EQ(events->rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(events->size(), line.size() * kLines / 2);
  close(page);
  close(other);
}

TEST(PageServer, ServesOnLoopbackOnlyUnlessTold) {
  struct Case {
    const char* text;
    bool valid, loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, true},    {"127.9.9.9:1", true, true},     {"localhost:0", true, true},
      {"[::1]:80", true, true},          {"[::ffff:127.0.0.1]:80", true, true},
      {"0.0.0.0:80", true, false},       {"192.168.1.5:65535", true, false}, {"[::]:80", true, false},
      {"8080", false, false},            {"127.0.0.1:", false, false},    {"127.0.0.1:65536", false, false},
      {"127.0.0.1:8o", false, false},    {"line3:80", false, false},      {"[::1:80", false, false},
      {":80", false, false},             {"127.0.0.1:+80", false, false},
  };
  for (const Case& c : cases) {
    std::optional<station::ServeAddress> a = station::ParseServeAddress(c.text);
    EXPECT_EQ(a.has_value(), c.valid) << c.text;
    if (a) EXPECT_EQ(a->loopback, c.loopback) << c.text;
  }
}

TEST(PageServer, TakesATokenSafeInAnAddressAndACookie) {
  TempDir dir;
  struct Case {
    std::string bytes;
    bool taken;
  } cases[] = {
      {"a1b2c3d4e5f6a7b8c9d0e1f2\n", true}, {"0123456789abcdef\r\nsecond line", true},
      {"short\n", false},                  {"a1b2c3d4 e5f6a7b8c9d0\n", false},
      {"a1b2c3d4e5f6a7b8;c9d0\n", false},  {"\n", false},
      {std::string(257, 'a'), false},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<std::string> token = station::ReadServeToken(dir.Write("token", c.bytes), why);
    EXPECT_EQ(token.has_value(), c.taken) << c.bytes;
    if (token) EXPECT_EQ(*token, c.bytes.substr(0, c.bytes.find_first_of("\r\n")));
    else EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_FALSE(station::ReadServeToken(dir.File("none"), why));
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
}  // namespace qr::test
