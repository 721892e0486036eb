#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qv {
namespace {

class Recorder final : public Window {
 public:
  using Window::Window;
  ~Recorder() override { DestroyWindow(); }

  std::function<LRESULT(UINT, WPARAM, LPARAM)> on_message;
  std::vector<std::pair<UINT, WPARAM>> seen;
  std::vector<std::int64_t> timer_times;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override {
    seen.emplace_back(msg, wparam);
    if (msg == WM_TIMER) timer_times.push_back(loop().clock().NowMs());
    return on_message ? on_message(msg, wparam, lparam) : 0;
  }
};

// The loop's semantics do not depend on the clock: every test runs on both.
class MessageLoopTest : public ::testing::TestWithParam<bool> {
 protected:
  MessageLoopTest() {
    if (GetParam()) {
      clock_ = std::make_unique<VirtualClock>(1000);
    } else {
      clock_ = std::make_unique<RealClock>();
    }
    loop_ = std::make_unique<MessageLoop>(*clock_);
    window_ = std::make_unique<Recorder>(*loop_);
  }
  // Short periods keep the real-clock runs quick.
  std::int64_t Period() const { return GetParam() ? 30000 : 30; }

  std::unique_ptr<Clock> clock_;
  std::unique_ptr<MessageLoop> loop_;
  std::unique_ptr<Recorder> window_;
};

TEST_P(MessageLoopTest, PostedMessagesArriveInOrderAfterTheCallerReturns) {
  for (WPARAM i = 0; i < 5; ++i) EXPECT_TRUE(PostMessage(window_->hwnd(), WM_USER + 7, i, 0));
  EXPECT_TRUE(window_->seen.empty());
  EXPECT_EQ(loop_->RunUntilIdle(), 5u);
  ASSERT_EQ(window_->seen.size(), 5u);
  for (WPARAM i = 0; i < 5; ++i) EXPECT_EQ(window_->seen[i].second, i);
}

TEST_P(MessageLoopTest, SendOnTheOwnThreadCallsTheHandlerDirectly) {
  window_->on_message = [](UINT, WPARAM w, LPARAM l) { return static_cast<LRESULT>(w) + l; };
  PostMessage(window_->hwnd(), WM_USER, 1, 0);
  EXPECT_EQ(SendMessage(window_->hwnd(), WM_USER + 1, 40, 2), 42);
  // The send jumped the queue: the posted message is still waiting.
  ASSERT_EQ(window_->seen.size(), 1u);
  EXPECT_EQ(window_->seen[0].first, WM_USER + 1);
}

TEST_P(MessageLoopTest, SendFromAnotherThreadBlocksUntilTheHandlerHasRun) {
  window_->on_message = [](UINT msg, WPARAM, LPARAM) { return msg == WM_USER ? 6 : 0; };
  std::atomic<bool> returned{false};
  std::atomic<LRESULT> result{0};
  std::thread sender([&] {
    result = SendMessage(window_->hwnd(), WM_USER, 0, 0);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // nobody pumped yet
  while (!returned) loop_->RunUntilIdle();
  sender.join();
  EXPECT_EQ(result, 6);
}

TEST_P(MessageLoopTest, MessagesForADestroyedWindowGoNowhere) {
  const Hwnd gone = window_->hwnd();
  PostMessage(gone, WM_USER, 0, 0);
  window_->SetTimer(1, Period());
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] { result = SendMessage(gone, WM_USER, 0, 0); });
  // Nobody pumps: the send waits in the queue until the window is destroyed under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  window_->DestroyWindow();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(loop_->RunUntilIdle(), 0u);
  EXPECT_TRUE(window_->seen.empty());
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_FALSE(PostMessage(gone, WM_USER, 0, 0));
  EXPECT_EQ(SendMessage(gone, WM_USER, 0, 0), 0);
  EXPECT_EQ(loop_->ArmedTimerCount(), 0u);
}

TEST_P(MessageLoopTest, TimerRepeatsUntilKilled) {
  const std::int64_t start = clock_->NowMs();
  window_->SetTimer(4, Period());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop_->AdvanceToNextTimer());
  ASSERT_EQ(window_->timer_times.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(window_->timer_times[i] - start, (i + 1) * Period());
    EXPECT_EQ(window_->seen[i], std::make_pair(WM_TIMER, WPARAM{4}));
  }
  EXPECT_TRUE(window_->KillTimer(4));
  EXPECT_FALSE(loop_->AdvanceToNextTimer());
  EXPECT_EQ(window_->timer_times.size(), 3u);
}

TEST_P(MessageLoopTest, ReArmingRestartsThePeriod) {
  const std::int64_t start = clock_->NowMs();
  window_->SetTimer(1, Period());
  loop_->AdvanceBy(Period() / 2);
  EXPECT_TRUE(window_->timer_times.empty());
  const std::int64_t rearmed = clock_->NowMs();
  window_->SetTimer(1, Period());
  ASSERT_TRUE(loop_->AdvanceToNextTimer());
  ASSERT_EQ(window_->timer_times.size(), 1u);
  EXPECT_GE(window_->timer_times[0] - rearmed, Period());
  EXPECT_GE(window_->timer_times[0] - start, Period() + Period() / 2);
}

TEST_P(MessageLoopTest, KillingAnUnarmedTimerIsHarmless) {
  EXPECT_FALSE(window_->KillTimer(9));
  window_->SetTimer(2, Period());
  EXPECT_FALSE(window_->KillTimer(9));
  EXPECT_TRUE(window_->IsTimerArmed(2));
}

TEST_P(MessageLoopTest, PostedMessagesGoBeforeDueTimers) {
  window_->SetTimer(1, Period());
  clock_->AdvanceTo(clock_->NowMs() + Period());
  PostMessage(window_->hwnd(), WM_USER, 0, 0);
  loop_->RunUntilIdle();
  ASSERT_EQ(window_->seen.size(), 2u);
  EXPECT_EQ(window_->seen[0].first, WM_USER);
  EXPECT_EQ(window_->seen[1].first, WM_TIMER);
}

TEST_P(MessageLoopTest, AdvanceByFiresEveryDueTimerInOrderOfDueTime) {
  window_->SetTimer(10, Period() * 5 / 2);
  window_->SetTimer(11, Period());
  loop_->AdvanceBy(Period() * 3 + Period() / 2);
  std::vector<WPARAM> ids;
  for (const auto& [msg, id] : window_->seen) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<WPARAM>{11, 11, 10, 11}));
}

TEST_P(MessageLoopTest, RunEndsAtQuitAfterTheQueuedMessages) {
  window_->on_message = [&](UINT msg, WPARAM, LPARAM) {
    if (msg == WM_TIMER) loop_->Quit(3);
    return 0;
  };
  const std::int64_t start = clock_->NowMs();
  window_->SetTimer(1, Period());
  EXPECT_EQ(loop_->Run(), 3);
  EXPECT_GE(clock_->NowMs() - start, Period());
}

INSTANTIATE_TEST_SUITE_P(Clocks, MessageLoopTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

TEST(MessageLoop, VirtualClockRunsThirtySecondsOfTimersAtOnce) {
  VirtualClock clock;
  MessageLoop loop(clock);
  Recorder w(loop);
  w.SetTimer(2, 30000);
  const auto before = std::chrono::steady_clock::now();
  loop.AdvanceBy(10 * 60 * 1000);
  EXPECT_EQ(w.timer_times.size(), 20u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// Two threads whose handlers send to each other: the waiting sender answers the
// send that reaches it meanwhile instead of deadlocking.
TEST(MessageLoop, NestedSendsAcrossThreadsDoNotDeadlock) {
  std::atomic<Hwnd> b_hwnd{0};
  std::atomic<bool> stop{false};
  std::thread b_thread([&] {
    MessageLoop loop;
    Recorder b(loop);
    b.on_message = [&](UINT msg, WPARAM w, LPARAM) -> LRESULT {
      if (msg == WM_USER) return SendMessage(static_cast<Hwnd>(w), WM_USER + 1, 0, 0) + 1;
      return 0;
    };
    b_hwnd = b.hwnd();
    while (!stop) loop.AdvanceBy(1);
  });
  while (b_hwnd == 0) std::this_thread::yield();

  MessageLoop loop;
  Recorder a(loop);
  a.on_message = [](UINT msg, WPARAM, LPARAM) -> LRESULT { return msg == WM_USER + 1 ? 41 : 0; };
  EXPECT_EQ(SendMessage(b_hwnd, WM_USER, a.hwnd(), 0), 42);
  stop = true;
  b_thread.join();
}

// Threads that send and go: each client makes a loop, sends to a server, and destroys
// its loop the moment the answer is there, while posts to the client make its wait
// wake for other reasons. The answer's hand-over must be finished with a loop before
// that loop can go (ThreadSanitizer or a crash tells otherwise).
TEST(MessageLoop, AWaitersLoopCanGoRightAfterItsAnswer) {
  constexpr int kServers = 3, kClients = 6, kRounds = 300;
  std::vector<std::thread> servers;
  std::vector<std::atomic<Hwnd>> server_hwnds(kServers);
  std::atomic<int> ready{0};
  for (int i = 0; i < kServers; ++i) {
    servers.emplace_back([&, i] {
      MessageLoop loop;
      Recorder w(loop);
      w.on_message = [&](UINT msg, WPARAM wparam, LPARAM) -> LRESULT {
        if (msg == WM_CLOSE) loop.Quit();
        return static_cast<LRESULT>(wparam) + 1;
      };
      server_hwnds[static_cast<std::size_t>(i)] = w.hwnd();
      ++ready;
      loop.Run();
    });
  }
  while (ready < kServers) std::this_thread::yield();

  std::vector<std::atomic<Hwnd>> client_hwnds(kClients);
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop) {
      for (auto& h : client_hwnds) {
        if (const Hwnd hwnd = h.load(); hwnd != 0) PostMessage(hwnd, WM_USER, 0, 0);
      }
    }
  });

  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        auto loop = std::make_unique<MessageLoop>();
        auto w = std::make_unique<Recorder>(*loop);
        client_hwnds[static_cast<std::size_t>(c)] = w->hwnd();
        const Hwnd server = server_hwnds[static_cast<std::size_t>((c + r) % kServers)];
        if (SendMessage(server, WM_USER, static_cast<WPARAM>(r), 0) != r + 1) ++wrong;
        client_hwnds[static_cast<std::size_t>(c)] = 0;
        w.reset();
        loop.reset();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  pinger.join();
  for (auto& h : server_hwnds) PostMessage(h, WM_CLOSE, 0, 0);
  for (auto& t : servers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(MessageLoop, WaitGivesUpAfterItsTimeOut) {
  Completion never;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(MessageLoop::Wait(never, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qv
