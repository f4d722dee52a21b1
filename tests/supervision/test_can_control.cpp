// The supervision thread of a line (can_control), stepped pause by pause on a
// manual clock against the driver's fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "D_zuntal.h"
#include "helpers.h"
#include "ntcan_ctl.h"
#include "tavro_test.h"

namespace {

constexpr int kLine = 3;
constexpr int kNet = kLine - 1;
constexpr int64_t kSec = 1000000;

constexpr const char* kQuery1 = "1. canStatus returned: ";
constexpr const char* kQuery2 = "2. canStatus returned: ";
constexpr const char* kQuery3 = "3. canStatus returned: ";
constexpr const char* kMarkerLabel = "can_control  ";
constexpr const char* kCommandLabel = "system called with : ";
const std::string kCommand =
    "wget --post-data=\"FWUpdReset=1\" http://tavroadm:kix7parlo@127.0.0.10/Forms/Firmware";

// from, from + 1, ..., to
std::vector<int> seq(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

class Supervision : public ::testing::Test {
 protected:
  Supervision() : tools_(cwd_.dir()) { ntcan_ctl::reset(); }
  ~Supervision() override { stop(); }

  // Starts the thread on line 3 with a gateway at 127.0.0.10, after opening
  // the line (or not), and waits until it sleeps its start pause.
  void start(bool open = true) {
    line_.setline(kLine);
    line_.setbaud(6);
    line_.setlineip("127.000.000.010");
    if (open) {
      // Opening pauses 5 ms on the clock: the test thread lets that pass.
      int r = -1;
      std::thread opener([&] { r = line_.can_open(); });
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance_to_next_wakeup();
      opener.join();
      ASSERT_EQ(r, 0);
    }
    thread_ = std::thread([this] {
      result_ = can_control(&line_);
      done_ = true;
    });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  // Ends the whole-second pause the thread sleeps in and lets it run on,
  // through the short pauses around opening and closing a handle, until it
  // sleeps a whole-second pause again. Returns the pause ended, in seconds.
  int next() {
    const int64_t us = clock_.last();
    do {
      clock_.advance_to_next_wakeup();
      if (!clock_.wait_for_sleepers(1)) {
        ADD_FAILURE() << "the supervision thread did not pause again";
        return -1;
      }
    } while (clock_.last() < kSec);
    return static_cast<int>(us / kSec);
  }
  std::vector<int> pauses(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(next());
    return v;
  }
  // The pause the thread sleeps in now, in seconds.
  int sleeping() { return static_cast<int>(clock_.last() / kSec); }

  // Texts of the messages with this label, in order.
  std::vector<std::string> texts(const std::string& label) {
    std::vector<std::string> v;
    for (const auto& m : msgs_.messages())
      if (m.first == label) v.push_back(m.second);
    return v;
  }

  // Two failing status queries: the line is closed and the thread sleeps
  // the 15 s after closing.
  void fail_and_close(NTCAN_RESULT status) {
    ntcan_ctl::fail_status(kNet, status);
    ASSERT_EQ(pauses(2), (std::vector<int>{1, 1}));
    ASSERT_EQ(line_.handle(), -1);
    ASSERT_EQ(sleeping(), 15);
  }

  void stop() {
    if (!thread_.joinable()) return;
    line_.ThreadStop_ = true;
    clock_.release_all();
    thread_.join();
  }

  sup_test::TempCwd cwd_;
  sup_test::StandIns tools_;
  sup_test::TraceClock clock_;
  tavro::MessageCapture msgs_;
  canline line_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  void* result_ = nullptr;
};

TEST_F(Supervision, StartsAfterAMinuteLooksAtTheMarkerOnceAndStopsOnRequest) {
  start();
  const NTCAN_HANDLE h = line_.handle();
  EXPECT_EQ(sleeping(), 60);
  EXPECT_EQ(ntcan_ctl::calls_on_net(kNet, ntcan_ctl::Op::Status), 0u);

  EXPECT_EQ(next(), 60);
  EXPECT_FALSE(line_.deny_wget_reset_);
  // The marker is only looked at when the thread starts.
  cwd_.touch("DENY-wget-reset");
  EXPECT_EQ(pauses(3), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(ntcan_ctl::calls_on_net(kNet, ntcan_ctl::Op::Status), 3u);
  EXPECT_FALSE(line_.deny_wget_reset_);
  EXPECT_EQ(line_.handle(), h);

  // A stop request ends the thread at the start of its next cycle.
  line_.ThreadStop_ = true;
  clock_.advance_to_next_wakeup();
  for (int i = 0; i < 5000 && !done_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done_) << "the thread did not end after its stop request";
  thread_.join();
  EXPECT_EQ(result_, &line_);

  using Msg = std::pair<std::string, std::string>;
  EXPECT_EQ(msgs_.messages(),
            (std::vector<Msg>{{"Inside can_control: ", "Line : 3, Handle: " + std::to_string(h)},
                              {kMarkerLabel, "allow wget resets"},
                              {"can_control", "stop can_control thread"}}));
}

TEST_F(Supervision, OneFailedQueryIsOnlyReported) {
  start();
  next();
  for (int round = 0; round < 2; ++round) {
    ntcan_ctl::fail_status(kNet, NTCAN_SOCK_CMD_TIMEOUT);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(sleeping(), 1) << "the next query follows after the same pause";
    ntcan_ctl::fail_status(kNet, 0);
    EXPECT_EQ(pauses(2), (std::vector<int>{1, 1}));
  }
  // A good query in between re-arms the first report.
  EXPECT_EQ(texts(kQuery1),
            (std::vector<std::string>{"Line : 3mess: NTCAN_SOCK_CMD_TIMEOUT(0x00000181)",
                                      "Line : 3mess: NTCAN_SOCK_CMD_TIMEOUT(0x00000181)"}));
  EXPECT_TRUE(texts(kQuery2).empty());
  EXPECT_GT(line_.handle(), 0);
  EXPECT_EQ(ntcan_ctl::calls_on_net(kNet, ntcan_ctl::Op::Close), 0u);
}

TEST_F(Supervision, TwoFailedQueriesCloseTheLineReportedOncePerOutage) {
  start();
  next();
  fail_and_close(NTCAN_CONTR_OFF_BUS);
  EXPECT_EQ(texts(kQuery1).size(), 1u);
  EXPECT_EQ(texts(kQuery2),
            (std::vector<std::string>{"Line : 3mess: NTCAN_CONTR_OFF_BUS(0x00000105)"}));

  // The reopen succeeds at once; the query after it still fails and, with no
  // failed reopen in between, closes the line again at once and silently.
  EXPECT_EQ(pauses(2), (std::vector<int>{15, 1}));
  EXPECT_GT(line_.handle(), 0);
  EXPECT_EQ(next(), 2);
  EXPECT_EQ(line_.handle(), -1);
  EXPECT_EQ(sleeping(), 15);
  EXPECT_EQ(texts(kQuery1).size(), 1u);
  EXPECT_EQ(texts(kQuery2).size(), 1u);

  // A good query ends the outage: the next one is reported in full again.
  ntcan_ctl::fail_status(kNet, 0);
  EXPECT_EQ(pauses(3), (std::vector<int>{15, 1, 2}));
  EXPECT_EQ(sleeping(), 1);
  fail_and_close(NTCAN_CONTR_OFF_BUS);
  EXPECT_EQ(texts(kQuery1).size(), 2u);
  EXPECT_EQ(texts(kQuery2).size(), 2u);
  EXPECT_EQ(ntcan_ctl::calls_on_net(kNet, ntcan_ctl::Op::Close), 3u);
}

TEST_F(Supervision, ReopenPausesGrowToAMinuteAndOnlyConnectionTimeoutsReset) {
  start();
  next();
  fail_and_close(NTCAN_SOCK_CMD_TIMEOUT);
  EXPECT_EQ(next(), 15);

  const NTCAN_RESULT others[] = {NTCAN_NET_NOT_FOUND, NTCAN_SOCK_HOST_NOT_FOUND,
                                 NTCAN_SOCK_CMD_TIMEOUT, NTCAN_INVALID_HARDWARE,
                                 NTCAN_INSUFFICIENT_RESOURCES};
  std::vector<int> seen;
  for (int i = 0; i < 62; ++i) {
    ntcan_ctl::refuse_open(kNet, others[i % 5]);
    seen.push_back(next());
  }
  EXPECT_EQ(seen, join({seq(1, 60), {60, 60}}));
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(texts(kCommandLabel).empty());

  // Failed attempts of any status count towards a reset: the first connection
  // time-out resets at once, the next one only from the sixth further attempt.
  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  EXPECT_EQ(next(), 60);
  EXPECT_EQ(sleeping(), 20);
  EXPECT_EQ(tools_.calls().size(), 1u);
  EXPECT_EQ(next(), 20);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    ntcan_ctl::refuse_open(kNet, attempt <= 3 ? NTCAN_NET_NOT_FOUND : NTCAN_SOCK_CONN_TIMEOUT);
    EXPECT_EQ(next(), 60);
    EXPECT_EQ(sleeping(), attempt == 6 ? 20 : 60) << "attempt " << attempt;
  }
  EXPECT_EQ(tools_.calls().size(), 2u);
}

TEST_F(Supervision, ConnectionTimeoutsResetTheGatewayAtMostFiveTimesPerOutage) {
  start();
  next();
  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  fail_and_close(NTCAN_SOCK_CMD_TIMEOUT);

  // The first failed reopen after a status query resets at once; then every
  // sixth failed attempt, five resets in all.
  const std::vector<int> expected = join({{15, 1, 20},
                                          seq(2, 7),
                                          {20},
                                          seq(8, 13),
                                          {20},
                                          seq(14, 19),
                                          {20},
                                          seq(20, 25),
                                          {20},
                                          seq(26, 60),
                                          {60, 60, 60, 60, 60, 60, 60, 60, 60, 60}});
  EXPECT_EQ(pauses(static_cast<int>(expected.size())), expected);
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& args : calls)
    EXPECT_EQ(args,
              (std::vector<std::string>{"--post-data=FWUpdReset=1",
                                        "http://tavroadm:kix7parlo@127.0.0.10/Forms/Firmware"}));
  EXPECT_EQ(texts(kCommandLabel), (std::vector<std::string>{kCommand}));

  // The line comes back but its status still fails: closing it again after a
  // failed query renews the budget, within the same outage (no new print).
  ntcan_ctl::refuse_open(kNet, 0);
  EXPECT_EQ(next(), 60);
  EXPECT_GT(line_.handle(), 0);
  EXPECT_EQ(pauses(2), (std::vector<int>{60, 60}));
  EXPECT_EQ(line_.handle(), -1);
  EXPECT_EQ(texts(kQuery1).size(), 2u);
  EXPECT_EQ(texts(kQuery2).size(), 1u);
  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  EXPECT_EQ(pauses(3), (std::vector<int>{15, 1, 20}));
  EXPECT_EQ(tools_.calls().size(), 6u);
  EXPECT_EQ(texts(kCommandLabel).size(), 1u);

  // A good query ends the outage; the next one starts over in full.
  ntcan_ctl::refuse_open(kNet, 0);
  ntcan_ctl::fail_status(kNet, 0);
  EXPECT_EQ(pauses(2), (std::vector<int>{2, 3}));
  EXPECT_EQ(sleeping(), 1);
  EXPECT_FALSE(line_.reset_first_);
  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  fail_and_close(NTCAN_SOCK_CMD_TIMEOUT);
  EXPECT_EQ(pauses(3), (std::vector<int>{15, 1, 20}));
  EXPECT_EQ(tools_.calls().size(), 7u);
  EXPECT_EQ(texts(kCommandLabel), (std::vector<std::string>{kCommand, kCommand}));
  EXPECT_EQ(texts(kQuery2).size(), 2u);
}

TEST_F(Supervision, LineThatNeverOpenedIsResetAtItsFirstCycle) {
  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  start(false);
  EXPECT_EQ(texts("Inside can_control: "), (std::vector<std::string>{"Line : 3, Handle: -1"}));
  EXPECT_EQ(pauses(3), (std::vector<int>{60, 1, 20}));
  EXPECT_EQ(tools_.calls().size(), 1u);
  ntcan_ctl::refuse_open(kNet, 0);
  EXPECT_EQ(next(), 2);
  EXPECT_GT(line_.handle(), 0);
  EXPECT_EQ(pauses(1), (std::vector<int>{3}));
  EXPECT_EQ(sleeping(), 1);
  EXPECT_EQ(ntcan_ctl::calls(ntcan_ctl::Op::Status, line_.handle()), 1u);
}

TEST_F(Supervision, MarkerFileForbidsResetsButKeepsTheirPauses) {
  cwd_.touch("DENY-wget-reset");
  start();
  EXPECT_EQ(next(), 60);
  EXPECT_EQ(texts(kMarkerLabel), (std::vector<std::string>{"do not allow wget resets"}));
  EXPECT_TRUE(line_.deny_wget_reset_);

  ntcan_ctl::refuse_open(kNet, NTCAN_SOCK_CONN_TIMEOUT);
  fail_and_close(NTCAN_SOCK_CMD_TIMEOUT);
  EXPECT_EQ(pauses(11), join({{15, 1, 20}, seq(2, 7), {20, 8}}));
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(texts(kCommandLabel).empty());
  EXPECT_TRUE(texts("canline::reset_line refused address: ").empty());
}

TEST_F(Supervision, BoardStatusIsReportedWhenItChanges) {
  ntcan_ctl::set_board_status(kNet, 0x80000001u);
  start();
  EXPECT_EQ(pauses(3), (std::vector<int>{60, 1, 1}));
  EXPECT_EQ(line_.board_status, 0x80000001u);

  ntcan_ctl::set_board_status(kNet, 0x40);
  next();
  // A failed query neither reports nor changes the board status.
  ntcan_ctl::fail_status(kNet, NTCAN_CONTR_WARN);
  ntcan_ctl::set_board_status(kNet, 0x41);
  next();
  EXPECT_EQ(line_.board_status, 0x40u);
  ntcan_ctl::fail_status(kNet, 0);
  ntcan_ctl::set_board_status(kNet, 0x40);
  pauses(2);
  ntcan_ctl::set_board_status(kNet, 0);
  pauses(2);

  EXPECT_EQ(texts(kQuery3),
            (std::vector<std::string>{"Line : 3boardstatus: 2147483649", "Line : 3boardstatus: 64",
                                      "Line : 3boardstatus: 0"}));
  EXPECT_EQ(texts(kQuery1).size(), 1u);
}

}  // namespace
