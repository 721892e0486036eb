#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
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

// Waits until `n` sends from other threads are queued on the loop, at most ten
// seconds, so that a send that never arrives fails the test instead of hanging it.
bool WaitForQueuedSends(const MessageLoop& loop, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loop.PendingSendCount() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The loop's semantics do not depend on the clock: every test runs on both. On the
// real clock a loaded machine may oversleep, so timers there are held only to what
// still holds then (never early); the exact times and order are the virtual clock's.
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
  bool Virtual() const { return GetParam(); }
  // Short periods keep the real-clock runs quick.
  std::int64_t Period() const { return Virtual() ? 30000 : 30; }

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
  EXPECT_TRUE(WaitForQueuedSends(*loop_, 1));
  EXPECT_FALSE(returned);  // queued, and nobody pumped yet
  EXPECT_EQ(loop_->RunUntilIdle(), 1u);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(result, 6);
}

TEST_P(MessageLoopTest, MessagesForADestroyedWindowGoNowhere) {
  const Hwnd gone = window_->hwnd();
  PostMessage(gone, WM_USER, 0, 0);
  window_->SetTimer(1, Period());
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] { result = SendMessage(gone, WM_USER, 0, 0); });
  // Nobody pumps: the send waits in the queue until the window is destroyed under it.
  EXPECT_TRUE(WaitForQueuedSends(*loop_, 1));
  window_->DestroyWindow();
  EXPECT_EQ(loop_->PendingSendCount(), 0u);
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
  // An overslept real clock may fire once more on the way, never early.
  const std::size_t fired = window_->timer_times.size();
  ASSERT_GE(fired, 3u);
  if (Virtual()) {
    ASSERT_EQ(fired, 3u);
  }
  for (std::size_t i = 0; i < fired; ++i) {
    const std::int64_t due = static_cast<std::int64_t>(i + 1) * Period();
    EXPECT_GE(window_->timer_times[i] - start, due);
    if (Virtual()) {
      EXPECT_EQ(window_->timer_times[i] - start, due);
    }
    EXPECT_EQ(window_->seen[i], std::make_pair(WM_TIMER, WPARAM{4}));
  }
  EXPECT_TRUE(window_->KillTimer(4));
  EXPECT_FALSE(loop_->AdvanceToNextTimer());
  EXPECT_EQ(window_->timer_times.size(), fired);
}

TEST_P(MessageLoopTest, ReArmingRestartsThePeriod) {
  const std::int64_t start = clock_->NowMs();
  window_->SetTimer(1, Period());
  loop_->AdvanceBy(Period() / 2);
  // Half a period on: nothing is due, unless a loaded machine overslept the half.
  const std::size_t before = window_->timer_times.size();
  if (Virtual()) {
    EXPECT_EQ(before, 0u);
  }
  const std::int64_t rearmed = clock_->NowMs();
  window_->SetTimer(1, Period());
  ASSERT_TRUE(loop_->AdvanceToNextTimer());
  ASSERT_GT(window_->timer_times.size(), before);
  EXPECT_GE(window_->timer_times[before] - rearmed, Period());
  EXPECT_GE(window_->timer_times[before] - start, Period() + Period() / 2);
  if (Virtual()) {
    EXPECT_EQ(window_->timer_times.size(), 1u);
    EXPECT_EQ(window_->timer_times[0] - start, Period() + Period() / 2);
  }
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
  ASSERT_GE(window_->seen.size(), 2u);  // the timer again only after an overslept period
  if (Virtual()) {
    EXPECT_EQ(window_->seen.size(), 2u);
  }
  EXPECT_EQ(window_->seen[0].first, WM_USER);
  EXPECT_EQ(window_->seen[1].first, WM_TIMER);
}

TEST_P(MessageLoopTest, AdvanceByFiresEveryDueTimerInOrderOfDueTime) {
  const std::int64_t start = clock_->NowMs();
  window_->SetTimer(10, Period() * 5 / 2);
  window_->SetTimer(11, Period());
  loop_->AdvanceBy(Period() * 3 + Period() / 2);
  std::vector<WPARAM> ids;
  for (const auto& [msg, id] : window_->seen) ids.push_back(id);
  if (Virtual()) {
    EXPECT_EQ(ids, (std::vector<WPARAM>{11, 11, 10, 11}));
  }
  // On any clock each timer fires, and its k-th expiry is at least k periods on.
  EXPECT_NE(std::find(ids.begin(), ids.end(), WPARAM{10}), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), WPARAM{11}), ids.end());
  ASSERT_EQ(window_->timer_times.size(), ids.size());
  std::map<WPARAM, std::int64_t> expiries;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t period = ids[i] == 10 ? Period() * 5 / 2 : Period();
    EXPECT_GE(window_->timer_times[i] - start, ++expiries[ids[i]] * period) << i;
  }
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
  if (Virtual()) {
    EXPECT_EQ(clock_->NowMs() - start, Period());
  }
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
