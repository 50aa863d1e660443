// The blocking pool gives every queued body a thread: a body that blocks never holds another.
#include "core/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/fake_app.h"

namespace orvelo {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ABodyBlockedOnAFifoDoesNotHoldTheNext) {
  TempDir dir;
  // Threads left idle by one round are reused by the next, which is where a signalled thread that
  // has not woken yet could take both bodies; many rounds make that race show.
  for (int round = 0; round < 40; ++round) {
    const std::string fifo = (dir.path / ("pipe-" + std::to_string(round))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto blocked_done = std::make_shared<std::promise<void>>();
    auto second_done = std::make_shared<std::promise<void>>();
    auto blocked = blocked_done->get_future(), second = second_done->get_future();
    runtime::spawn_blocking([fifo, blocked_done] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);  // waits for a writer
      if (fd >= 0) ::close(fd);
      blocked_done->set_value();
    });
    runtime::spawn_blocking([second_done] { second_done->set_value(); });
    const bool second_ran = second.wait_for(10s) == std::future_status::ready;
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // releases the first body
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(second_ran) << "round " << round << ": the second body waited behind the blocked one";
  }
}

}  // namespace
}  // namespace orvelo
