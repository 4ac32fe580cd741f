#include "station/page_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "frontend/json_text.h"
#include "station/record_report.h"
#include "station/sha256.h"

namespace qr::station {

using namespace std::chrono_literals;

namespace {

// Connections past the served ones are still answered (503) up to this many; the system's
// listen queue holds the rest until then.
constexpr unsigned kMostConnections = 256;
constexpr char kCookie[] = "qr7430_token";
// How often the feeder looks at the slow heads and, with nothing new, how long the pages may wait
// for a snapshot: it is what tells them the station is still there.
constexpr auto kFeedLook = 100ms;
constexpr auto kSnapshotGap = 200ms;
constexpr auto kHeartbeat = 2s;
// What a page that is stopping is given to take the last lines.
constexpr auto kLastLinesLimit = 1s;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    // Only a signal is worth another try; anything else would fail again and again.
    else if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
  }
  return LowerHex(raw);
}

// Equal or not in a time that says nothing of where they differ, nor of the secret's length.
bool SameSecret(const std::string& given, const std::string& secret) {
  const std::string a = Sha256Of(given), b = Sha256Of(secret);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&six)) return six.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&six);
}

}  // namespace

std::optional<ServeAddress> ParseServeAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) return std::nullopt;
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  ServeAddress a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&a.address, &six, sizeof six);
  } else {
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1) return std::nullopt;
    std::memcpy(&a.address, &four, sizeof four);
  }
  a.loopback = IsLoopback(a.address);
  return a;
}

std::optional<std::string> ReadServeToken(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::string("cannot read it: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string line(1024, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<size_t>(in.gcount()));
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const bool safe = std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  });
  if (line.size() < 16 || line.size() > 256 || !safe) {
    why = "its first line must be a secret of 16 to 256 letters, digits, '.', '_', '~' or '-' "
          "(such as one made by: openssl rand -hex 24)";
    return std::nullopt;
  }
  return line;
}

// Every connection, from its start to its close: whether its head came whole in time, and
// whether it came past the connections served.
struct PageServer::Peer {
  int fd = -1;
  Clock::time_point since;
  bool headDone = false;
  bool over = false;
  bool shut = false;
};

// A page following /events: what it has yet to take, bounded.
struct PageServer::Client {
  PageServer* server = nullptr;
  std::mutex mutex;
  std::condition_variable more;
  std::string pending;
  bool dropped = false;  // it did not keep up
  bool ended = false;    // the server stops
};

struct PageServerCalls {
  using Peer = PageServer::Peer;
  using Client = PageServer::Client;

  static void Notify(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<PageServer*>(cls);
    std::lock_guard lock(server->m_clientsMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new Peer;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      peer->fd = info ? info->connect_fd : -1;
      peer->since = PageServer::Clock::now();
      peer->over = server->m_peers.size() >= server->m_limits.connections;
      server->m_peers.insert(peer);
      *context = peer;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // Before the library closes the socket: the feeder never shuts a descriptor reused since.
      auto* peer = static_cast<Peer*>(*context);
      server->m_peers.erase(peer);
      delete peer;
      *context = nullptr;
    }
  }

  static MHD_Result Header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    *static_cast<size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    return MHD_YES;
  }

  static MHD_Result Queue(MHD_Connection* connection, unsigned status, const std::string& type, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type.c_str());
    Common(response);
    MHD_add_response_header(response, "Connection", "close");
    for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  static void Common(MHD_Response* response) {
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
  }

  static MHD_Result Plain(MHD_Connection* connection, unsigned status, const std::string& text,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Queue(connection, status, "text/plain; charset=utf-8", text + "\n", headers);
  }

  static ssize_t ReadEvents(void* cls, uint64_t, char* to, size_t most) {
    auto* client = static_cast<Client*>(cls);
    std::unique_lock lock(client->mutex);
    client->more.wait(lock, [&] { return !client->pending.empty() || client->dropped || client->ended; });
    if (client->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (client->pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = std::min(most, client->pending.size());
    std::memcpy(to, client->pending.data(), n);
    client->pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static void EventsEnded(void* cls) {
    auto* client = static_cast<Client*>(cls);
    {
      std::lock_guard lock(client->server->m_clientsMutex);
      client->server->m_clients.erase(client);
    }
    delete client;
  }

  static MHD_Result Events(PageServer& server, MHD_Connection* connection) {
    auto* client = new Client;
    client->server = &server;
    // A page that loses the station tries again a second later.
    client->pending = "retry: 1000\n\nevent: status\ndata: " + server.Snapshot() + "\n\n";
    {
      std::lock_guard lock(server.m_clientsMutex);
      if (server.m_closing) client->ended = true;
      server.m_clients.insert(client);
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadEvents, client, &EventsEnded);
    if (!response) {
      EventsEnded(client);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
    Common(response);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  static MHD_Result Report(PageServer& server, MHD_Connection* connection) {
    if (server.m_record.empty()) return Plain(connection, MHD_HTTP_NOT_FOUND, "This station keeps no record (--record).");
    std::string html;
    {
      std::lock_guard lock(server.m_reportMutex);
      RecordSet set;
      ReadRecordFile(server.m_record, set);
      html = ReportHtml(set);
    }
    return Queue(connection, MHD_HTTP_OK, "text/html; charset=utf-8", html,
                 {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"}});
  }

  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, size_t*, void** request) {
    auto& server = *static_cast<PageServer*>(cls);
    if (*request) return MHD_NO;  // a body, which no path takes: the answer went already
    *request = &server;
    bool over = false;
    {
      std::lock_guard lock(server.m_clientsMutex);
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (auto* peer = info ? static_cast<Peer*>(info->socket_context) : nullptr) {
        peer->headDone = true;
        over = peer->over;
      }
    }
    if (over) return Plain(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many connections: try again later.");
    size_t head = std::strlen(method) + std::strlen(url) + 13;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Header, &head);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Header, &head);
    if (head > server.m_limits.headBytes)
      return Plain(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "The request's head is too long.");
    const std::string path = url;
    if (server.m_token) {
      const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookie);
      const char* given = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
      if (path == "/" && given && SameSecret(given, *server.m_token))
        // Once in the address, then in a cookie that no other site's page sends along.
        return Plain(connection, MHD_HTTP_SEE_OTHER, "See /.",
                     {{"Location", "/"},
                      {"Set-Cookie", std::string(kCookie) + "=" + *server.m_token + "; Path=/; HttpOnly; SameSite=Strict"}});
      if (!cookie || !SameSecret(cookie, *server.m_token))
        return Plain(connection, MHD_HTTP_FORBIDDEN, "Forbidden: open the page's address with its token once.");
    }
    const std::string verb = method;
    if (verb != "GET" && verb != "HEAD") {
      if (path != "/" && path != "/events" && path != "/status" && path != "/report")
        return Plain(connection, MHD_HTTP_NOT_FOUND, "Not found.");
      return Plain(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "The page is read-only.", {{"Allow", "GET, HEAD"}});
    }
    if (path == "/") {
      const std::string nonce = RandomHex(16);
      return Queue(connection, MHD_HTTP_OK, "text/html; charset=utf-8", LivePageHtml(nonce, server.Snapshot()),
                   {{"Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                                                    nonce +
                                                    "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                                    "frame-ancestors 'none'"}});
    }
    if (path == "/status") return Queue(connection, MHD_HTTP_OK, "application/json", server.Snapshot() + "\n");
    if (path == "/events") return Events(server, connection);
    if (path == "/report") return Report(server, connection);
    return Plain(connection, MHD_HTTP_NOT_FOUND, "Not found.");
  }

  static ssize_t Write(void* cookie, const char* data, size_t size) {
    static_cast<PageServer*>(cookie)->TakeBytes(data, size);
    return static_cast<ssize_t>(size);
  }
};

PageServer::PageServer(LiveState::Identity identity, std::function<std::vector<StationBoard::Row>()> rows,
                       std::string record, std::optional<std::string> token, PageLimits limits)
    : m_rows(std::move(rows)),
      m_record(std::move(record)),
      m_token(std::move(token)),
      m_limits(limits),
      m_state(std::move(identity), Clock::now()) {}

PageServer::~PageServer() {
  Stop();
  if (m_eventFile) std::fclose(m_eventFile);
}

bool PageServer::Start(const ServeAddress& where, std::string& why) {
  const bool six = where.address.ss_family == AF_INET6;
  m_daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | (six ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
      &PageServerCalls::Answer, this, MHD_OPTION_SOCK_ADDR, &where.address, MHD_OPTION_CONNECTION_LIMIT,
      kMostConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * m_limits.headBytes + 4096),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(m_limits.idle.count()), MHD_OPTION_NOTIFY_CONNECTION,
      &PageServerCalls::Notify, this, MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(512 * 1024), MHD_OPTION_END);
  if (!m_daemon) {
    why = std::strerror(errno ? errno : EADDRNOTAVAIL);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
  char host[INET6_ADDRSTRLEN] = {};
  if (six)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(where.address).sin6_addr, host, sizeof host);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(where.address).sin_addr, host, sizeof host);
  m_url = std::string("http://") + (six ? "[" : "") + host + (six ? "]" : "") + ":" +
          std::to_string(info ? info->port : 0) + "/";
  m_feeder = std::thread([this] { Feed(); });
  return true;
}

std::FILE* PageServer::EventFile(std::FILE* passOn) {
  m_passOn = passOn;
  cookie_io_functions_t calls{nullptr, &PageServerCalls::Write, nullptr, nullptr};
  m_eventFile = fopencookie(this, "w", calls);
  // Unbuffered: each line is handed over as the stream writes it.
  if (m_eventFile) setvbuf(m_eventFile, nullptr, _IONBF, 0);
  return m_eventFile;
}

void PageServer::TakeBytes(const char* data, size_t size) {
  if (m_passOn) {
    std::fwrite(data, 1, size, m_passOn);
    std::fflush(m_passOn);
  }
  {
    std::lock_guard lock(m_feedMutex);
    m_partial.append(data, size);
    for (size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
      m_lines.push_back(m_partial.substr(0, end));
      m_partial.erase(0, end + 1);
    }
  }
  m_fed.notify_one();
}

void PageServer::SetFirmware(std::vector<FirmwareFile> files, std::string imageSha256) {
  std::lock_guard lock(m_stateMutex);
  m_state.SetFirmware(std::move(files), std::move(imageSha256));
}

void PageServer::BoardChanged() {
  {
    std::lock_guard lock(m_feedMutex);
    m_boardChanged = true;
  }
  m_fed.notify_one();
}

std::string PageServer::Snapshot() {
  std::vector<StationBoard::Row> rows = m_rows();
  std::lock_guard lock(m_stateMutex);
  return m_state.Status(rows, Clock::now());
}

void PageServer::Publish(const std::string& bytes) {
  std::lock_guard lock(m_clientsMutex);
  for (Client* client : m_clients) {
    {
      std::lock_guard own(client->mutex);
      if (client->dropped) continue;
      if (client->pending.size() + bytes.size() > m_limits.pendingBytes)
        client->dropped = true;
      else
        client->pending += bytes;
    }
    client->more.notify_one();
  }
}

void PageServer::CloseSlowHeads() {
  const auto now = Clock::now();
  std::lock_guard lock(m_clientsMutex);
  for (Peer* peer : m_peers)
    if (!peer->headDone && !peer->shut && peer->fd >= 0 && now - peer->since > m_limits.head) {
      // The library's own time-out counts only silence; a head sent a byte at a time is not.
      shutdown(peer->fd, SHUT_RDWR);
      peer->shut = true;
    }
}

void PageServer::Feed() {
  auto lastSnapshot = Clock::now();
  bool dirty = false;
  for (;;) {
    std::vector<std::string> lines;
    bool changed = false, stopping = false;
    {
      std::unique_lock lock(m_feedMutex);
      m_fed.wait_for(lock, kFeedLook, [&] { return !m_lines.empty() || m_boardChanged || m_stopping; });
      lines.swap(m_lines);
      changed = m_boardChanged;
      m_boardChanged = false;
      stopping = m_stopping;
    }
    const auto now = Clock::now();
    if (!lines.empty()) {
      std::lock_guard lock(m_stateMutex);
      for (const std::string& line : lines) m_state.TakeLine(line, now);
    }
    // One hand-over to the pages for all the lines of one wake: each page's thread wakes once.
    std::string events;
    for (const std::string& line : lines) events += "data: " + line + "\n\n";
    if (!events.empty()) Publish(events);
    dirty = dirty || changed || !lines.empty();
    if ((dirty && now - lastSnapshot >= kSnapshotGap) || now - lastSnapshot >= kHeartbeat || stopping) {
      Publish("event: status\ndata: " + Snapshot() + "\n\n");
      lastSnapshot = now;
      dirty = false;
    }
    CloseSlowHeads();
    if (stopping) return;
  }
}

void PageServer::Stop() {
  if (!m_daemon) return;
  {
    std::lock_guard lock(m_feedMutex);
    m_stopping = true;
  }
  m_fed.notify_one();
  if (m_feeder.joinable()) m_feeder.join();
  // The last lines (the station's end among them) are worth a moment to each page.
  const auto limit = Clock::now() + kLastLinesLimit;
  for (bool taken = false; !taken && Clock::now() < limit; std::this_thread::sleep_for(20ms)) {
    std::lock_guard lock(m_clientsMutex);
    taken = std::all_of(m_clients.begin(), m_clients.end(), [](Client* c) {
      std::lock_guard own(c->mutex);
      return c->pending.empty() || c->dropped;
    });
  }
  {
    std::lock_guard lock(m_clientsMutex);
    m_closing = true;
    for (Client* client : m_clients) {
      {
        std::lock_guard own(client->mutex);
        client->ended = true;
      }
      client->more.notify_one();
    }
  }
  MHD_stop_daemon(m_daemon);
  m_daemon = nullptr;
}

}  // namespace qr::station
