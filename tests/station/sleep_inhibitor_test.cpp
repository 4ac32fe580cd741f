// The station's sleep inhibitor against a logind of the test's own, on a private bus (a
// dbus-daemon the test starts, named as the system bus): taken while runs are under way, let go
// when all are idle, and a failure said once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "station/sleep_inhibitor.h"
#include "support/private_bus.h"

namespace qr::test {
namespace {

using namespace std::chrono_literals;

// Far beyond a bus round trip on a loaded machine.
constexpr auto kLimit = 20s;

template <class Condition>
bool Eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A bus with the session bus's rules and nothing on it, which this process takes for the system
// bus while the object lives.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    if (!Address().empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", Address().c_str(), 1);
  }
  ~PrivateSystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  const std::string& Address() const { return m_daemon.Address(); }

 private:
  PrivateBusDaemon m_daemon;
};

// logind's manager: each inhibitor is one end of a socket pair whose other end the test keeps, so
// it sees when the station has closed its copy.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&m_bus);
    sd_bus_set_address(m_bus, address.c_str());
    sd_bus_set_bus_client(m_bus, 1);
    m_up = sd_bus_start(m_bus) >= 0 &&
           sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    kVtable, this) >= 0 &&
           sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) >= 0;
    m_thread = std::thread([this] {
      while (!m_quit) {
        while (sd_bus_process(m_bus, nullptr) > 0) {
        }
        sd_bus_wait(m_bus, 20 * 1000);
      }
    });
  }
  ~FakeLogind() {
    m_quit = true;
    m_thread.join();
    sd_bus_flush_close_unref(m_bus);
    for (int fd : m_kept) close(fd);
  }
  bool Up() const { return m_up; }

  struct Call {
    std::string what, who, why, mode;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  // Some copy of the `index`th inhibitor is still open.
  bool Held(size_t index) {
    std::lock_guard lock(m_mutex);
    char byte;
    return index < m_kept.size() && recv(m_kept[index], &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  static int Inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* login = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    {
      std::lock_guard lock(login->m_mutex);
      login->m_calls.push_back({what, who, why, mode});
      login->m_kept.push_back(pair[0]);
    }
    const int r = sd_bus_reply_method_return(m, "h", pair[1]);  // the reply holds a copy
    close(pair[1]);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* m_bus = nullptr;
  bool m_up = false;
  std::atomic<bool> m_quit{false};
  std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<int> m_kept;
  std::thread m_thread;
};

struct Warnings {
  std::mutex mutex;
  std::vector<std::string> said;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      said.push_back(text);
    };
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return said.size();
  }
};

TEST(SleepInhibitor, IsHeldWhileWantedAndLetGoWhenNot) {
  PrivateSystemBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start (scripts/deps.sh installs it)";
  FakeLogind logind(bus.Address());
  ASSERT_TRUE(logind.Up());
  Warnings warnings;
  {
    station::SleepInhibitor inhibitor(warnings.Sink());
    inhibitor.Want(true);
    ASSERT_TRUE(Eventually([&] { return logind.Held(0); }));
    const FakeLogind::Call call = logind.Calls().at(0);
    EXPECT_EQ(call.what, "sleep");
    EXPECT_EQ(call.mode, "block");
    EXPECT_EQ(call.who, "qr7430-flash station");
    inhibitor.Want(true);  // still wanted: no second inhibitor
    inhibitor.Want(false);
    EXPECT_TRUE(Eventually([&] { return !logind.Held(0); })) << "all ports idle: let go";
    inhibitor.Want(true);
    EXPECT_TRUE(Eventually([&] { return logind.Held(1); })) << "the next run takes it again";
    EXPECT_EQ(logind.Calls().size(), 2u);
  }
  // The bus daemon and the fake's own reply may still hold copies for a moment after the station
  // closed its own: let go means every copy goes, soon.
  EXPECT_TRUE(Eventually([&] { return !logind.Held(1); })) << "let go when the station ends";
  EXPECT_EQ(warnings.Count(), 0u);
}

// No logind on the bus: said once, whatever the runs that follow.
TEST(SleepInhibitor, AFailureIsSaidOnceAndNothingElseHappens) {
  PrivateSystemBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start (scripts/deps.sh installs it)";
  Warnings warnings;
  {
    station::SleepInhibitor inhibitor(warnings.Sink());
    for (int run = 0; run < 3; ++run) {
      inhibitor.Want(true);
      if (run == 0) ASSERT_TRUE(Eventually([&] { return warnings.Count() == 1; }));
      inhibitor.Want(false);
    }
  }  // its thread is joined: every try it made is over
  EXPECT_EQ(warnings.Count(), 1u);
  std::lock_guard lock(warnings.mutex);
  EXPECT_NE(warnings.said[0].find("logind's sleep inhibitor could not be taken"), std::string::npos)
      << warnings.said[0];
}

}  // namespace
}  // namespace qr::test
