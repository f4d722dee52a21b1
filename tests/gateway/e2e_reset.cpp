// End to end: a gateway that hangs is reset by the line supervision with the
// real wget, inside a private network namespace this program makes for
// itself (as `unshare -n` does), so the reset can reach nothing but the
// namespace's own loopback.
//
// The zuntal_gateway program runs on 127.0.0.10 (CAN service on port 2209,
// web interface on port 80) serving net 0 with a simulated device; the
// gateway table lists net 0 as "127.000.000.010"; the driver's configuration
// maps net 0 to the gateway. A node property on line 1 registers through it,
// the gateway is switched to hung, and the supervision thread, stepped on a
// manual clock, closes the line, fails to reopen it with a connection
// time-out, posts the reset, and opens the line again.
//
// Needs root (CI runs as root); elsewhere the program reports why it skips
// and exits with 77, which CTest counts as skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "D_zuntal.h"
#include "ntcan_ctl.h"
#include "outage_harness.h"
#include "server.h"
#include "tavro_test.h"
#include "zuntal_test.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGatewayIp = "127.0.0.10";
constexpr int kCanPort = 2209;
constexpr int kHttpPort = 80;
constexpr int kSkip = 77;

// Makes this process's own network namespace with its loopback up. Returns
// false with the reason where that cannot be done.
bool enter_private_network(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to create a private network namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) {
    *why = "cannot bring up the namespace's loopback";
    return false;
  }
  // The namespace has nothing but loopback: the reset cannot leave it.
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* p = names; p->if_index != 0; ++p) {
      if (std::strcmp(p->if_name, "lo") != 0) {
        *why = std::string("unexpected interface in the namespace: ") + p->if_name;
        ::if_freenameindex(names);
        return false;
      }
    }
    ::if_freenameindex(names);
  }
  return true;
}

bool wget_installed() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    const std::string dir = p.substr(start, colon - start);
    if (!dir.empty() && ::access((dir + "/wget").c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// A manual clock on which the library's short pauses (around opening and
// closing handles, while waiting for an SDO answer) pass at once.
class QuickClock : public tavro::ManualClock {
 public:
  void sleep_us(int64_t us) override {
    if (us > 100000) {
      long_sleeps_.fetch_add(1);
      tavro::ManualClock::sleep_us(us);
      return;
    }
    advance_us(us);
  }
  // Pauses longer than the short ones begun so far.
  int long_sleeps() const { return long_sleeps_.load(); }

 private:
  std::atomic<int> long_sleeps_{0};
};

// The zuntal_gateway program as a child process.
class GatewayProcess {
 public:
  bool start(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ZUNTAL_GATEWAY_EXE));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZUNTAL_GATEWAY_EXE, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The gateway prints one line once both services listen.
    std::string line;
    char c;
    pollfd pf{out_, POLLIN, 0};
    while (::poll(&pf, 1, 20000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    std::printf("%s\n", line.c_str());
    return line.find("web interface on") != std::string::npos;
  }
  // SIGTERM and the exit status (0 for a clean stop).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(out_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~GatewayProcess() { stop(); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string gateway_json() {
  httplib::Client c(kGatewayIp, kHttpPort);
  c.set_connection_timeout(2);
  auto res = c.Get("/status.json");
  return res ? res->body : "";
}

bool eventually(const std::function<bool()>& pred, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A private working directory (no "./DENY-wget-reset", it takes the page
// wget saves), the gateway table naming 127.000.000.010 for net 0, and the
// driver's net 0 on the gateway.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuntal-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    // The working directory holds no "./DENY-wget-reset", and takes the page
    // wget saves.
    fs::current_path(dir_);
    std::ofstream(dir_ / "esd-plugin") << "# gateway table of the test\n"
                                       << "PeerName 0 = \"127.000.000.010\"\n";
    ::setenv("ZUNTAL_ESD_PLUGIN", (dir_ / "esd-plugin").c_str(), 1);
    std::ofstream(dir_ / "ntcan.conf")
        << "net 0 gateway " << kGatewayIp << " " << kCanPort << " 0\n";
    // The hung gateway's silence is noticed after half a second.
    ::setenv("NTCAN_GATEWAY_TIMEOUT_MS", "500", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path old_cwd_;
  tavro::MessageCapture msgs_;
};

class GatewayReset : public PrivateDir {
 protected:
  // Ends the pause the supervision thread sleeps in and waits until it
  // sleeps the next one (its driver calls take real time meanwhile).
  void step() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 20000));
    const int begun = clock_.long_sleeps();
    clock_.advance_to_next_wakeup();
    ASSERT_TRUE(eventually([&] { return clock_.long_sleeps() > begun && clock_.sleepers() == 1; }));
  }
  // Steps until `pred` holds, at most `max` pauses.
  bool step_until(const std::function<bool()>& pred, int max = 40) {
    for (int i = 0; i < max && !pred(); ++i) {
      step();
      if (HasFatalFailure()) return false;
    }
    return pred();
  }

  QuickClock clock_;
};

TEST_F(GatewayReset, AHungGatewayIsResetWithWgetAndTheLineComesBack) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start({"--listen", kGatewayIp, "--can-port", std::to_string(kCanPort),
                        "--http-port", std::to_string(kHttpPort), "--nets", "1", "--device",
                        std::string("0:5:") + ZUNTAL_EXAMPLES_DIR + "/zio8.eds", "--restart-pause",
                        "300"}));
  std::string error;
  ASSERT_EQ(0, ntcan_ctl::load_config((dir_ / "ntcan.conf").string(), &error)) << error;

  auto loc = std::make_unique<EqFct>("E2E");
  auto node = std::make_unique<D_can>("NODE5", loc.get());
  *node->value() = IIII{1, 5, 0, 0};
  ASSERT_EQ(0, node->init(0x705));
  canline* line = zuntal_test::find_line(1);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->line_ip_, "127.000.000.010");
  ASSERT_TRUE(line->is_open());
  // The node property reaches the device behind the gateway.
  ASSERT_EQ(0, node->start_node());
  EXPECT_TRUE(eventually([] {
    return gateway_json().find("\"state\":\"operational\"") != std::string::npos;
  })) << gateway_json();

  // Start pause, marker file, first good status queries.
  step();
  step();
  ASSERT_NE(gateway_json().find("\"clients\":[{"), std::string::npos);

  // The gateway hangs; its web interface still answers.
  {
    httplib::Client c(kGatewayIp, kHttpPort);
    auto res = c.Post("/admin/hang");
    ASSERT_TRUE(res);
  }
  ASSERT_TRUE(step_until([&] { return msgs_.count("system called with : ") == 1; }));
  EXPECT_FALSE(line->is_open());
  // The reset reached the gateway: it restarts its CAN service and is back.
  ASSERT_TRUE(eventually([] {
    const std::string j = gateway_json();
    return j.find("\"restarts\":1") != std::string::npos &&
           j.find("\"service\":\"running\"") != std::string::npos;
  })) << gateway_json();

  // The next reopen attempt succeeds, and the next status query is good.
  ASSERT_TRUE(step_until([&] { return line->is_open() && line->handle() > 0; }));
  const NTCAN_HANDLE h = line->handle();
  ASSERT_TRUE(step_until([&] { return ntcan_ctl::calls(ntcan_ctl::Op::Status, h) >= 1; }));
  step();
  EXPECT_TRUE(line->is_open());
  EXPECT_EQ(line->handle(), h);
  EXPECT_NE(gateway_json().find("\"clients\":[{"), std::string::npos);

  // The messages of the outage, in order, each once.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Inside can_control: ", "Line : 1, Handle: "},
      {"can_control  ", "allow wget resets"},
      {"1. canStatus returned: ", "Line : 1mess: NTCAN_SOCK_CMD_TIMEOUT(0x00000181)"},
      {"2. canStatus returned: ", "Line : 1mess: NTCAN_SOCK_CMD_TIMEOUT(0x00000181)"},
      {"canOpen returned: ", "Line : 1mess: NTCAN_SOCK_CONN_TIMEOUT(0x00000180)"},
      {"system called with : ",
       "wget --post-data=\"FWUpdReset=1\" http://tavroadm:kix7parlo@127.0.0.10/Forms/Firmware"},
  };
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : msgs_.messages()) {
    for (const auto& e : expected)
      if (m.first == e.first) seen.push_back(m);
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].first, expected[i].first);
    EXPECT_EQ(seen[i].second.rfind(expected[i].second, 0), 0u) << seen[i].second;
  }
  EXPECT_FALSE(msgs_.count("3. canStatus returned: "));

  node.reset();
  loc.reset();
  EXPECT_TRUE(zuntal_test::reset());
  // The lines' handles stay open for the life of a process; closing them
  // here ends their connections before the gateway goes.
  ntcan_ctl::reset();
  EXPECT_EQ(gw.stop(), 0);
}

// The same reset under the example server with three nodes: the test goes
// on until every node is back to "Operational", and the server holds as many
// driver handles as before. The framework clock follows real time (the
// gateway's devices run in real time) and skips the supervision's pauses
// while the line is down.
class ServerThroughReset : public PrivateDir {};

TEST_F(ServerThroughReset, EveryNodeIsBackAfterTheResetWithWget) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start({"--listen", kGatewayIp, "--can-port", std::to_string(kCanPort),
                        "--http-port", std::to_string(kHttpPort), "--nets", "1", "--device",
                        std::string("0:5:") + ZUNTAL_EXAMPLES_DIR + "/zps48.eds", "--device",
                        std::string("0:12:") + ZUNTAL_EXAMPLES_DIR + "/zmc200.eds", "--device",
                        std::string("0:32:") + ZUNTAL_EXAMPLES_DIR + "/zio8.eds", "--restart-pause",
                        "300"}));
  outage::PacedClock clock;
  std::ofstream(dir_ / "server.conf") << "LOCATION CANOPEN.LINE1\n"
                                         "NODE5 \t1  5  0  0\nNODE12 \t1  12  0  0\n"
                                         "NODE32 \t1  32  0  0\n";
  zserver::ServerOptions o;
  o.config_path = (dir_ / "server.conf").string();
  o.gateway = std::string(kGatewayIp) + ":" + std::to_string(kCanPort);
  o.host_devices = false;
  auto server = std::make_unique<zserver::Server>(o);
  ASSERT_EQ(server->load(), 0);
  server->start();

  int64_t next_cycle = 0;
  auto run_until = [&](const std::function<bool()>& done, int wall_ms, bool skip) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (skip && clock.sleepers() > 0) clock.skip();
      if (clock.now_us() >= next_cycle) {
        server->cycle();
        next_cycle = clock.now_us() + 100000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  auto all_operational = [&] {
    for (const zserver::NodeRow& r : server->rows())
      if (r.condition != "Operational") return false;
    return true;
  };
  auto line_handle = [] {
    canline* l = zuntal_test::find_line(1);
    return l == nullptr ? -1 : l->handle();
  };

  ASSERT_TRUE(
      run_until([] { return ntcan_ctl::calls_on_net(0, ntcan_ctl::Op::Status) > 0; }, 20000, true));
  ASSERT_TRUE(run_until(all_operational, 30000, false));
  const int handles = ntcan_ctl::open_handles();
  const NTCAN_HANDLE before = line_handle();

  {
    httplib::Client c(kGatewayIp, kHttpPort);
    ASSERT_TRUE(c.Post("/admin/hang"));
  }
  // The supervision closes the line, fails to reopen it and runs wget.
  ASSERT_TRUE(run_until([&] { return msgs_.count("system called with : ") == 1; }, 60000, true));
  ASSERT_TRUE(run_until(
      [] {
        const std::string j = gateway_json();
        return j.find("\"restarts\":1") != std::string::npos &&
               j.find("\"service\":\"running\"") != std::string::npos;
      },
      20000, false))
      << gateway_json();
  const int64_t back = clock.now_us();
  const auto wall_back = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return line_handle() > 0 && line_handle() != before; }, 60000, true));
  const int64_t opened = clock.now_us();
  ASSERT_TRUE(run_until(all_operational, 30000, false));
  std::printf(
      "[outage] gateway reset with wget: medium back -> line open %.1f s, -> every node "
      "Operational %.1f s (framework clock), %.2f s real\n",
      (opened - back) / 1e6, (clock.now_us() - back) / 1e6,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_back).count());
  EXPECT_EQ(ntcan_ctl::open_handles(), handles);
  EXPECT_EQ(server->execute("get NODE12.MANU"), "ZMC-200 Motor Controller");

  server.reset();
  EXPECT_TRUE(zuntal_test::reset());
  ntcan_ctl::reset();
  EXPECT_EQ(gw.stop(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!wget_installed()) {
    why = "wget is not installed";
  } else {
    enter_private_network(&why);
  }
  if (!why.empty()) {
    std::printf("SKIPPED: gateway reset end-to-end test: %s\n", why.c_str());
    return kSkip;
  }
  return RUN_ALL_TESTS();
}
