#pragma once
// Thread message queues: a thread that receives messages owns a queue registered under a thread
// id. Posting to an id that no running thread holds fails, and the message is lost, not queued.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qr {

using ThreadId = uint32_t;

// A message carries its number, two word-sized arguments and an optional text that it owns.
// Texts never travel as raw addresses between threads.
struct Message {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  uintptr_t lParam = 0;
  std::string text;
};

// The queue of the calling thread, registered for as long as the object lives. Only the thread
// that created it may call GetMessage.
class ThreadMessageQueue {
 public:
  ThreadMessageQueue();
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  ThreadId Id() const { return m_id; }

  // Waits for the next message. Returns false when it is WM_QUIT (the message is still stored).
  bool GetMessage(Message& out);
  // Takes the next message if one is queued; never waits.
  bool PeekMessage(Message& out);

 private:
  friend bool PostThreadMessage(ThreadId, Message);
  void Push(Message msg);

  ThreadId m_id;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Message> m_messages;
};

bool PostThreadMessage(ThreadId thread, Message msg);

inline bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, uintptr_t lParam,
                              std::string text = {}) {
  return PostThreadMessage(thread, Message{message, wParam, lParam, std::move(text)});
}

}  // namespace qr
