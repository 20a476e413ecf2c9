// The command buffer kept between commands: a buffer that held a secret comes back wiped as far as
// it was used, a buffer in use is never handed out again, and threads taking and giving back
// buffers at once never share one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "device/command_buffer.h"

namespace qvskf {
namespace {

TEST(CommandBufferTest, AKeptBufferThatHeldASecretComesBackWipedAsFarAsItWasUsed) {
  struct Case {
    const char* name;
    std::size_t used;
  };
  const Case cases[] = {{"a PIN block", 24}, {"a whole room, after a failed receive", kCommandBufferSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* first = nullptr;
    {
      CommandBuffer buffer;
      ASSERT_TRUE(buffer);
      std::memset(buffer.data(), 0xA5, c.used);
      buffer.MarkUsed(c.used);
      buffer.MarkSecret();
      first = buffer.data();
    }
    CommandBuffer next;
    ASSERT_TRUE(next);
    // Only a command on this thread takes buffers here: the next one is the one kept.
    ASSERT_EQ(next.data(), first);
    EXPECT_TRUE(std::all_of(next.data(), next.data() + c.used, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(CommandBufferTest, ABufferInUseIsNeverHandedOutAgain) {
  // An outer command's buffer is alive while an inner one (the reset inside a connect, say) runs.
  CommandBuffer outer;
  CommandBuffer inner;
  ASSERT_TRUE(outer);
  ASSERT_TRUE(inner);
  EXPECT_NE(outer.data(), inner.data());
  std::memset(outer.data(), 0x11, 64);
  std::memset(inner.data(), 0x22, 64);
  EXPECT_EQ(outer.data()[63], 0x11);
}

TEST(CommandBufferTest, ThreadsTakingAndGivingBackBuffersNeverShareOne) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &shared] {
      const auto mark = static_cast<std::uint8_t>(0x40 + t);
      for (int round = 0; round < kRounds; ++round) {
        CommandBuffer buffer;
        if (!buffer) continue;
        std::memset(buffer.data(), mark, 256);
        buffer.MarkUsed(256);
        if (round % 2 == 0) buffer.MarkSecret();
        std::this_thread::yield();
        if (!std::all_of(buffer.data(), buffer.data() + 256, [mark](std::uint8_t b) { return b == mark; })) {
          ++shared;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 0);
}

}  // namespace
}  // namespace qvskf
