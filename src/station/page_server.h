#pragma once
// The station's live page over HTTP (GNU libmicrohttpd): GET /, /events, /status and /report,
// read-only, on threads of its own. The station only hands it event lines and board changes,
// which it takes note of and never waits for; a page that cannot keep up loses its connection,
// never a port its time.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/live_page.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace qr::station {

// Where to serve: "127.0.0.1:8080", "[::1]:8080", "localhost:8080", "0.0.0.0:8080" (port 0: any
// free one). Nothing when the text is no such address; `loopback` tells whether only this
// machine can reach it.
struct ServeAddress {
  sockaddr_storage address{};
  bool loopback = false;
};
std::optional<ServeAddress> ParseServeAddress(const std::string& text);

// The secret of --serve-token FILE: the file's first line, 16 to 256 of A-Z a-z 0-9 . _ ~ -
// (safe in an address and in a cookie). Nothing, with `why`, when the file holds no such secret.
std::optional<std::string> ReadServeToken(const std::string& path, std::string& why);

struct PageLimits {
  unsigned connections = 64;        // more at once are answered 503
  size_t headBytes = 8 * 1024;      // a longer request head is answered 431
  std::chrono::seconds head{10};    // a head not whole by then: the connection is closed
  std::chrono::seconds idle{10};    // nothing either way this long: the connection is closed
  size_t pendingBytes = 1 << 20;    // a page that has not taken this much of /events is dropped
};

class PageServer {
 public:
  using Clock = std::chrono::steady_clock;

  // `rows` reads the board's lines; `record` is the record's path (empty: none kept).
  PageServer(LiveState::Identity identity, std::function<std::vector<StationBoard::Row>()> rows, std::string record,
             std::optional<std::string> token, PageLimits limits = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds and starts serving. False with `why` when the address cannot be had.
  bool Start(const ServeAddress& where, std::string& why);
  // "http://127.0.0.1:41234/": the address as bound.
  const std::string& Url() const { return m_url; }

  // A stream that the JSON event stream writes into: each whole line goes to the page, and on to
  // `passOn` when given (--json's standard output). Lives as long as the server.
  std::FILE* EventFile(std::FILE* passOn);
  void SetFirmware(std::vector<FirmwareFile> files, std::string imageSha256);
  // A port's board line changed: only noted here.
  void BoardChanged();
  // Sends what is pending to the pages (the station's last lines among it), gives them a moment
  // to take it, and stops serving.
  void Stop();

 private:
  struct Client;
  struct Peer;
  friend struct PageServerCalls;
  void Feed();
  void Publish(const std::string& bytes);
  std::string Snapshot();
  void CloseSlowHeads();
  void TakeBytes(const char* data, size_t size);

  std::function<std::vector<StationBoard::Row>()> m_rows;
  const std::string m_record;
  const std::optional<std::string> m_token;
  const PageLimits m_limits;
  std::string m_url;
  MHD_Daemon* m_daemon = nullptr;

  std::mutex m_stateMutex;  // the state, for the feeder and the handlers
  LiveState m_state;

  std::mutex m_feedMutex;  // what the station handed over, until the feeder takes it
  std::condition_variable m_fed;
  std::vector<std::string> m_lines;
  std::string m_partial;  // the beginning of a line not ended yet
  bool m_boardChanged = false;
  bool m_stopping = false;
  std::FILE* m_passOn = nullptr;
  std::FILE* m_eventFile = nullptr;
  std::thread m_feeder;

  std::mutex m_clientsMutex;  // the connections, for the handlers and the feeder
  std::set<Client*> m_clients;  // following /events
  std::set<Peer*> m_peers;      // every connection open
  bool m_closing = false;

  std::mutex m_reportMutex;  // one report made at a time
};

}  // namespace qr::station
