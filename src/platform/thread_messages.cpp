#include "platform/thread_messages.h"

#include <atomic>
#include <memory>
#include <unordered_map>

#include "platform/messages.h"

namespace qr {
namespace {

// Ids are never reused, so a stale id can never reach a newer thread's queue.
std::atomic<ThreadId> g_nextId{1};

struct Registry {
  std::mutex mutex;
  std::unordered_map<ThreadId, ThreadMessageQueue*> queues;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every thread, also at process exit
  return *registry;
}

}  // namespace

ThreadMessageQueue::ThreadMessageQueue() : m_id(g_nextId.fetch_add(1)) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.queues.emplace(m_id, this);
}

ThreadMessageQueue::~ThreadMessageQueue() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.queues.erase(m_id);
}

void ThreadMessageQueue::Push(Message msg) {
  {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(msg));
  }
  m_ready.notify_one();
}

bool ThreadMessageQueue::GetMessage(Message& out) {
  std::unique_lock lock(m_mutex);
  m_ready.wait(lock, [this] { return !m_messages.empty(); });
  out = std::move(m_messages.front());
  m_messages.pop_front();
  return out.message != WM_QUIT;
}

bool ThreadMessageQueue::PeekMessage(Message& out) {
  std::lock_guard lock(m_mutex);
  if (m_messages.empty()) return false;
  out = std::move(m_messages.front());
  m_messages.pop_front();
  return true;
}

bool PostThreadMessage(ThreadId thread, Message msg) {
  if (thread == 0) return false;
  Registry& r = TheRegistry();
  // The registry lock is held while pushing, so the queue cannot be destroyed under us.
  std::lock_guard lock(r.mutex);
  auto it = r.queues.find(thread);
  if (it == r.queues.end()) return false;
  it->second->Push(std::move(msg));
  return true;
}

}  // namespace qr
