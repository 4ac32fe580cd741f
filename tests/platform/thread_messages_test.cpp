/*
 * Checks the queues through which threads send each other messages by id. PostThreadMessage finds
 * a living queue by its id and returns whether there was one; GetMessage hands the messages out in
 * posting order, waits while there are none and returns false at WM_QUIT.
 */
#include "platform/thread_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/messages.h"

namespace qr {
namespace {

TEST(ThreadMessages, PostToAnIdNoThreadHoldsIsLost) {
  EXPECT_FALSE(PostThreadMessage(0, WM_OPEN_PORT, 0, 1));
  ThreadId gone;
  {
    // The inner block destroys the queue with its message still unread, which makes the id stale.
    ThreadMessageQueue queue;
    gone = queue.Id();
    EXPECT_TRUE(PostThreadMessage(gone, WM_OPEN_PORT, 0, 1));
  }
  EXPECT_FALSE(PostThreadMessage(gone, WM_OPEN_PORT, 0, 1));
  ThreadMessageQueue next;
  EXPECT_NE(next.Id(), gone) << "ids are never reused, so a stale id reaches no newer thread";
}

TEST(ThreadMessages, MessagesKeepOrderArgumentsAndOwnText) {
  ThreadMessageQueue queue;
  std::string path = "/tmp/fw.bin";
  ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_LOAD_IMAGE, 7, 9, path));
  // Changing the string now shows that the message carries a copy, not a reference.
  path = "changed after posting";
  ASSERT_TRUE(PostThreadMessage(queue.Id(), WM_CLEAR_IMAGE, 0, 0));

  Message m;
  ASSERT_TRUE(queue.GetMessage(m));
  EXPECT_EQ(m.message, WM_LOAD_IMAGE);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, 9u);
  EXPECT_EQ(m.text, "/tmp/fw.bin");
  ASSERT_TRUE(queue.GetMessage(m));
  EXPECT_EQ(m.message, WM_CLEAR_IMAGE);
  EXPECT_FALSE(queue.PeekMessage(m));
}

TEST(ThreadMessages, GetMessageWaitsForAPostFromAnotherThreadAndStopsAtQuit) {
  ThreadMessageQueue queue;
  std::thread poster([id = queue.Id()] {
    PostThreadMessage(id, WM_COM_RECEIVE, 3, 0);
    PostThreadMessage(id, WM_QUIT, 0, 0);
  });
  Message m;
  EXPECT_TRUE(queue.GetMessage(m));
  EXPECT_EQ(m.message, WM_COM_RECEIVE);
  // The quit message still fills m, although the false return ends a receive loop.
  EXPECT_FALSE(queue.GetMessage(m));
  EXPECT_EQ(m.message, WM_QUIT);
  poster.join();
}

}  // namespace
}  // namespace qr
