// The gateway's web interface: the reset form and its login, the hung fault
// switch, the status page; and the command-line entries of the tool.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "gateway_fixture.h"

namespace {

using gw_test::eventually;
using gw_test::frame;

constexpr const char* kForm = "application/x-www-form-urlencoded";

class Web : public gw_test::GatewayTest {
 protected:
  httplib::Client client() { return httplib::Client("127.0.0.1", gw_->http_port()); }

  int post_reset(const std::string& body, const char* user, const char* password) {
    httplib::Client c = client();
    if (user) c.set_basic_auth(user, password);
    auto res = c.Post("/Forms/Firmware", body, kForm);
    if (!res) return -1;
    last_auth_challenge_ = res->get_header_value("WWW-Authenticate");
    return res->status;
  }

  std::string last_auth_challenge_;
};

TEST_F(Web, TheResetFormRestartsTheServiceOnlyWithTheLogin) {
  start();
  NTCAN_HANDLE a = open(0);
  gw_->set_hung(true);

  EXPECT_EQ(401, post_reset("FWUpdReset=1", nullptr, nullptr));
  EXPECT_EQ(last_auth_challenge_.rfind("Basic ", 0), 0u) << last_auth_challenge_;
  EXPECT_EQ(401, post_reset("FWUpdReset=1", "tavroadm", "kix7parl"));
  EXPECT_EQ(401, post_reset("FWUpdReset=1", "tavroadm2", "kix7parlo"));
  EXPECT_EQ(401, post_reset("FWUpdReset=1", "", ""));
  {
    httplib::Client c = client();
    httplib::Headers h{{"Authorization", "Basic !!!!"}};
    auto res = c.Post("/Forms/Firmware", h, "FWUpdReset=1", kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(401, res->status);
  }
  // The right login without the form field is no reset either.
  EXPECT_EQ(400, post_reset("FWUpdReset=0", "tavroadm", "kix7parlo"));
  EXPECT_EQ(400, post_reset("Other=1", "tavroadm", "kix7parlo"));
  EXPECT_EQ(gw_->restarts(), 0u);
  EXPECT_TRUE(gw_->hung());
  EXPECT_TRUE(gw_->service_up());
  EXPECT_EQ(gw_->status().unauthorized, 5u);

  gw_->set_hung(false);
  CAN_IF_STATUS st;
  ASSERT_EQ(NTCAN_SUCCESS, canStatus(a, &st));  // the connection is still there
  gw_->set_hung(true);

  EXPECT_EQ(200, post_reset("FWUpdReset=1", "tavroadm", "kix7parlo"));
  ASSERT_TRUE(eventually([&] { return gw_->restarts() == 1 && gw_->service_up(); }));
  EXPECT_FALSE(gw_->hung());
  EXPECT_EQ(NTCAN_SOCK_CONN_TIMEOUT, canStatus(a, &st));  // dropped by the restart
  NTCAN_HANDLE b = open(0);
  EXPECT_EQ(NTCAN_SUCCESS, canStatus(b, &st));
}

TEST_F(Web, StatusPageShowsNetsClientsDevicesAndCounters) {
  zgw::Options o = options();
  o.devices.push_back({1, 7, std::string(ZUNTAL_EXAMPLES_DIR) + "/zio8.eds"});
  start(o);
  NTCAN_HANDLE a = open(0, {0x100, 0x101, kMarker});
  NTCAN_HANDLE b = open(0, {0x100, kMarker});
  ASSERT_EQ(NTCAN_SUCCESS, send(b, {frame(0x100), frame(0x100), frame(0x101)}));
  ASSERT_EQ(until_marker(a, b).size(), 3u);
  // The marker reached a while the gateway may still be counting: b's
  // reader puts frames on the net before it adds them to b's and the net's
  // counters, and the net's observer counts them after the handles have
  // them. Wait until every figure the page shows has settled.
  ASSERT_TRUE(eventually([&] {
    const zgw::NetInfo n = gw_->status().nets[0];
    if (n.frames_on_bus != 4 || n.frames_from_clients != 4 || n.frames_to_clients != 4 ||
        n.clients.size() != 2)
      return false;
    for (const zgw::ClientInfo& c : n.clients)
      if (c.frames_in + c.frames_out != 4) return false;
    return true;
  }));

  httplib::Client c = client();
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  const std::string& page = res->body;
  for (const char* part :
       {"<h2>Net 0</h2>", "<h2>Net 1</h2>", "127.0.0.1:", "ZIO8", "pre-operational", "running",
        "Frames on the net: 4, from clients: 4, to clients: 4.", "no clients", "no devices"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // Both clients are listed with their counters: a took 4 frames with three
  // identifiers enabled, b put 4 on the net with two.
  EXPECT_NE(page.find("<td class=\"n\">0</td><td class=\"n\">4</td><td class=\"n\">3</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">4</td><td class=\"n\">0</td><td class=\"n\">2</td>"),
            std::string::npos);

  // The fault switch, from loopback; the page and the JSON follow it.
  auto hang = c.Post("/admin/hang");
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->status, 303);
  EXPECT_TRUE(gw_->hung());
  EXPECT_NE(c.Get("/")->body.find("<b class=\"hung\">hung</b>"), std::string::npos);
  EXPECT_NE(c.Get("/status.json")->body.find("\"hung\":true"), std::string::npos);
  ASSERT_TRUE(c.Post("/admin/unhang"));
  EXPECT_FALSE(gw_->hung());
}

TEST_F(Web, AdminRequestsCanBeSwitchedOff) {
  zgw::Options o = options();
  o.admin = false;
  start(o);
  httplib::Client c = client();
  auto res = c.Post("/admin/hang");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(gw_->hung());
  EXPECT_EQ(c.Get("/")->body.find("/admin/hang"), std::string::npos);
}

// An HTTP client that writes what it is told, byte for byte.
class RawHttp {
 public:
  explicit RawHttp(int port) : c_(port) {}
  bool connected() const { return c_.connected(); }
  void put(const std::string& s) {
    ::send(c_.fd(), s.data(), s.size(), MSG_NOSIGNAL);  // may fail once refused
  }
  // The response up to the end of the connection, or what came within wait_ms.
  std::string response(int wait_ms = 5000) {
    std::string r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd pf{c_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t k = ::recv(c_.fd(), buf, sizeof buf, 0);
      if (k <= 0) break;
      r.append(buf, static_cast<size_t>(k));
    }
    return r;
  }
  // The status code of the response.
  int status(int wait_ms = 5000) {
    const std::string r = response(wait_ms);
    return r.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(r.c_str() + 9) : -1;
  }

 private:
  gw_test::RawClient c_;
};

constexpr const char* kLogin = "Authorization: Basic dGF2cm9hZG06a2l4N3Bhcmxv\r\n";

TEST_F(Web, RequestsAreBoundedAndTheLoginIsCheckedBeforeTheBody) {
  start();
  const int port = gw_->http_port();
  auto post = [&](const std::string& headers, const std::string& body) {
    RawHttp c(port);
    c.put("POST /Forms/Firmware HTTP/1.1\r\nHost: gw\r\n" + headers + "\r\n" + body);
    return c.status();
  };
  // A gigabyte announced without a login: refused from the head, while the
  // body has not come (and never will).
  EXPECT_EQ(401, post("Content-Length: 1073741824\r\n", std::string(1000, 'x')));
  // With the login, too large all the same; a body sent in pieces is read.
  EXPECT_EQ(413, post(kLogin + std::string("Content-Length: 1073741824\r\n"), "FWUpd"));
  EXPECT_EQ(413, post(kLogin + std::string("Content-Length: 4097\r\n"), ""));
  EXPECT_EQ(400, post(kLogin + std::string("Content-Length: 4096\r\n"), std::string(4096, 'x')))
      << "the largest body is read and judged";
  EXPECT_EQ(411, post(kLogin + std::string("Transfer-Encoding: chunked\r\n"), "c\r\n"));
  EXPECT_EQ(400, post(kLogin + std::string("Content-Length: -1\r\n"), ""));
  {
    RawHttp c(port);
    c.put("POST /Forms/Firmware HTTP/1.1\r\n" + std::string(kLogin) +
          "Content-Length: 12\r\n\r\nFWUpd");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.put("Reset=1");
    EXPECT_EQ(200, c.status());
  }
  ASSERT_TRUE(eventually([&] { return gw_->restarts() == 1; }));
  // A head of 8192 bytes with its blank line is read, one byte more is not.
  for (size_t size : {8192, 8193}) {
    RawHttp c(port);
    const std::string start = "GET /nothing HTTP/1.1\r\nX: ";
    c.put(start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n");
    EXPECT_EQ(size == 8192 ? 404 : 431, c.status()) << size;
  }
  // A head without end, an unknown page, a wrong method, not HTTP at all.
  {
    RawHttp c(port);
    c.put("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'));
    EXPECT_EQ(431, c.status());
  }
  {
    RawHttp c(port);
    c.put("GET /nothing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(404, c.status());
  }
  {
    RawHttp c(port);
    c.put("GET /Forms/Firmware HTTP/1.1\r\n\r\n");
    EXPECT_EQ(405, c.status());
  }
  {
    RawHttp c(port);
    c.put("\x16\x03\x01\x02\x05\r\n\r\n");
    EXPECT_EQ(400, c.status());
  }
  // A browser's request (LF line ends, a query) is served.
  {
    RawHttp c(port);
    c.put("GET /status.json?x=1 HTTP/1.0\nHost: gw\n\n");
    const std::string r = c.response();
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    EXPECT_NE(r.find("\"restarts\":1"), std::string::npos) << r;
  }
  EXPECT_EQ(gw_->status().unauthorized, 1u);
}

TEST_F(Web, TheResetFormAnswersPromptlyAmongIdleAndSlowClients) {
  start();
  const int port = gw_->http_port();
  // 200 connections that send nothing, and 30 that send a request one byte
  // at a time, a byte every 50 ms, for as long as the test lasts.
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawHttp>(port));
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    std::vector<std::unique_ptr<RawHttp>> dribblers;
    for (int i = 0; i < 30; ++i) dribblers.push_back(std::make_unique<RawHttp>(port));
    const std::string req = "POST /Forms/Firmware HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
    for (size_t k = 0; !stop; k = (k + 1) % req.size()) {
      for (auto& d : dribblers) d->put(req.substr(k, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    httplib::Client c = client();
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    c.set_basic_auth("tavroadm", "kix7parlo");
    const auto t0 = std::chrono::steady_clock::now();
    auto res = c.Post("/Forms/Firmware", "FWUpdReset=1", kForm);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(res) << "the reset form did not answer";
    EXPECT_EQ(res->status, 200);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  stop = true;
  slow.join();
  std::printf("reset form among 230 idle and slow clients: slowest %.3f s\n", slowest);
  EXPECT_LT(slowest, 1.0);
}

// A --device whose EDS path is no regular file stops the start with the
// reason; the gateway never reads from the device or waits on the FIFO.
TEST_F(Web, DeviceWithoutARegularEdsFileStopsTheStart) {
  char dir[] = "/tmp/zuntal_gw_eds_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/dev.eds";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    zgw::Options o = options();
    o.devices.push_back({0, 7, path});
    zgw::Gateway gw(o);
    std::string error;
    EXPECT_EQ(-1, gw.start(&error)) << path;
    EXPECT_EQ(error.rfind("device 7 on net 0: cannot open EDS file '" + path +
                              "': it is not a regular file (",
                          0),
              0u)
        << error;
  }
  std::remove(fifo.c_str());
  rmdir(dir);
  // So does a bridge to an interface that is not there (or no CAN at all).
  zgw::Options o = options();
  o.bridges.push_back({0, "zuntal-none0"});
  zgw::Gateway gw(o);
  std::string error;
  EXPECT_EQ(-1, gw.start(&error));
  EXPECT_EQ(error.rfind("bridge of net 0: interface zuntal-none0: ", 0), 0u) << error;
}

TEST(GatewayEntries, DevicesAndNetListsFromTheCommandLine) {
  zgw::DeviceEntry d;
  std::string why;
  ASSERT_TRUE(zgw::parse_device("1:0x10:dir:with:colons/dev.eds", &d, &why)) << why;
  EXPECT_EQ(d.net, 1);
  EXPECT_EQ(d.node, 16);
  EXPECT_EQ(d.eds, "dir:with:colons/dev.eds");
  for (const char* bad : {"dev.eds", "0:5", "0:5:", "x:5:a.eds", "0:128:a.eds", "256:1:a.eds",
                          "0: 5:a.eds", "0:-1:a.eds", "-1:5:a.eds", "0:0x80:a.eds"})
    EXPECT_FALSE(zgw::parse_device(bad, &d, &why)) << bad;
  // The last net and node id; a leading zero keeps a number decimal.
  ASSERT_TRUE(zgw::parse_device("255:127:a.eds", &d, &why)) << why;
  EXPECT_EQ(d.net + d.node, 255 + 127);
  ASSERT_TRUE(zgw::parse_device("010:0x7F:a.eds", &d, &why)) << why;
  EXPECT_EQ(d.net + d.node, 10 + 127);

  std::vector<int> nets;
  ASSERT_TRUE(zgw::parse_net_list("0,2,5", &nets, &why));
  EXPECT_EQ(nets, (std::vector<int>{0, 2, 5}));
  ASSERT_TRUE(zgw::parse_net_list("010,0xFF", &nets, &why));
  EXPECT_EQ(nets, (std::vector<int>{10, 255}));
  for (const char* bad : {"", "0,,1", "1,", "256", "a", " 1", "0x100"})
    EXPECT_FALSE(zgw::parse_net_list(bad, &nets, &why)) << bad;

  zgw::BridgeEntry b;
  ASSERT_TRUE(zgw::parse_bridge("255:can1", &b, &why)) << why;
  EXPECT_EQ(b.net, 255);
  EXPECT_EQ(b.ifname, "can1");
  for (const char* bad : {"can0", "0:", ":can0", "256:can0", "x:can0"})
    EXPECT_FALSE(zgw::parse_bridge(bad, &b, &why)) << bad;
}

}  // namespace
