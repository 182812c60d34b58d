/*
 * Tests Error's context chain and rendering, os_error_text, and the 15-byte cut of
 * set_current_thread_name.
 */
#include "quorvel/common/error.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Error, RendersContextChainOutermostFirst) {
  // Each context wraps what came before, so the last one added is the text and the first error
  // ends the rendered chain.
  Error e = Error("Address already in use").context("opening output Speakers").context("audio");
  EXPECT_EQ(e.text(), "audio");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "opening output Speakers");
  EXPECT_EQ(e.render(), "audio: opening output Speakers: Address already in use");
  EXPECT_EQ(Error("plain").render(), "plain");
}

TEST(Error, OsErrorTextCarriesCode) {
  EXPECT_EQ(os_error_text(98), "Address already in use (os error 98)");
}

} // namespace
} // namespace quorvel

#include "quorvel/common/thread_name.hpp"

#include <pthread.h>
#include <thread>

namespace quorvel {
namespace {

TEST(ThreadName, LongNamesAreCutTo15Bytes) {
  std::string seen;
  // A separate thread takes the name so the test's own thread keeps its name; the given name is 16
  // bytes, one too many.
  std::thread t([&] {
    set_current_thread_name("quorvel-null-out");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "quorvel-null-ou");
}

} // namespace
} // namespace quorvel
