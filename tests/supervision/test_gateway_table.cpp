// The gateway table lookup (canline::getlineip) and the gateway reset command
// (canline::reset_line), run against stand-in programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "D_zuntal.h"
#include "helpers.h"
#include "tavro_test.h"

namespace {

using sup_test::fs::exists;

constexpr const char* kCommandLabel = "system called with : ";
constexpr const char* kRefusedLabel = "canline::reset_line refused address: ";
constexpr const char* kCannotOpen = "canline::getlineip cannot open  ";

class PluginTable : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = (cwd_.dir() / "esd-plugin").string();
    ::setenv("ZUNTAL_ESD_PLUGIN", table_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZUNTAL_ESD_PLUGIN"); }

  void write_table(const std::string& text) { std::ofstream(table_) << text; }
  // getlineip of `lineno`, starting from a text that shows whether it changed.
  std::pair<int, std::string> lookup(int lineno) {
    std::string ip = "untouched";
    int r = line_.getlineip(lineno, ip);
    return {r, ip};
  }

  sup_test::TempCwd cwd_;
  tavro::MessageCapture msgs_;
  std::string table_;
  canline line_;
};

TEST_F(PluginTable, FindsTheEntryOfTheLinesNet) {
  write_table(
      "# gateways of the CAN lines\n"
      "#\n"
      "# PeerName0 = \"010.000.000.099\"\n"
      "PeerHost0 = \"010.000.000.098\"\n"
      "PeerName 10 = \"192.168.001.110\"\n"
      "PeerName 1 = \"192.168.001.011\"\n"
      "PeerName 0 = \"192.168.001.010\"\n"
      "PeerName12 = \"192.168.001.012\"  # third line\n"
      "PeerName 2 = \"192.168.001.099\"\n"
      "PeerName 9 = \"192.168.001.019\"\n");
  // Comments and other keys never match; the digit at position 9 is the net.
  EXPECT_EQ(lookup(1), std::make_pair(0, std::string("192.168.001.010")));
  EXPECT_EQ(lookup(2), std::make_pair(0, std::string("192.168.001.011")));
  EXPECT_EQ(lookup(3), std::make_pair(0, std::string("192.168.001.012")));
  EXPECT_EQ(lookup(10), std::make_pair(0, std::string("192.168.001.019")));
  // Nets above 9 cannot be written with one digit: line 11 and above never
  // match, and net 10's entry is not taken for net 1.
  EXPECT_EQ(lookup(11), std::make_pair(-1, std::string("untouched")));
  EXPECT_EQ(lookup(5), std::make_pair(-1, std::string("untouched")));
  // Found or not, a present table is never reported.
  EXPECT_EQ(msgs_.messages().size(), 0u);
}

TEST_F(PluginTable, FirstMatchingEntryDecidesAndOnlyFifteenCharactersCount) {
  // No quote: skipped, the next entry of the net is used. A non-digit at
  // position 9 counts as net 0.
  write_table(
      "PeerName 0 = 127.000.000.001\n"
      "PeerName=  \"127.000.000.002\"\n"
      "PeerName 0 = \"127.000.000.003\"\n"
      "PeerName 1 = \"10.0.0.1\"\n"
      "PeerName 1 = \"127.000.000.004\"\n"
      "PeerName 2 = \"127.000.000.0055\"\n"
      "PeerName 3 = \"127.000.000.00\n"
      "PeerName 4 = \"127.000.000.0\"\n"
      "PeerName 5 = \"\n"
      "PeerName 6 = \"127.000.000.01");
  EXPECT_EQ(lookup(1), std::make_pair(0, std::string("127.000.000.002")));
  // A short address runs into its closing quote and the line feed; the search
  // stops there all the same.
  EXPECT_EQ(lookup(2), std::make_pair(-1, std::string("10.0.0.1\"\n")));
  // A longer one is cut to 15 characters.
  EXPECT_EQ(lookup(3), std::make_pair(0, std::string("127.000.000.005")));
  // Fourteen characters and the line feed make fifteen; reset_line refuses
  // such an address.
  EXPECT_EQ(lookup(4), std::make_pair(0, std::string("127.000.000.00\n")));
  EXPECT_EQ(lookup(5), std::make_pair(0, std::string("127.000.000.0\"\n")));
  EXPECT_EQ(lookup(6), std::make_pair(-1, std::string("\n")));
  // The last line of a file without a line feed.
  EXPECT_EQ(lookup(7), std::make_pair(-1, std::string("127.000.000.01")));
}

TEST_F(PluginTable, MissingTableIsReportedWithItsPath) {
  EXPECT_EQ(lookup(1), std::make_pair(-1, std::string("untouched")));
  EXPECT_EQ(msgs_.count(kCannotOpen, table_), 1);

  // Without the variable the plug-in's own table is read.
  ::unsetenv("ZUNTAL_ESD_PLUGIN");
  if (!exists("/etc/esd-plugin")) {
    msgs_.clear();
    EXPECT_EQ(lookup(1).first, -1);
    ASSERT_EQ(msgs_.messages().size(), 1u);
    EXPECT_EQ(msgs_.messages()[0],
              std::make_pair(std::string(kCannotOpen), std::string("/etc/esd-plugin")));
  }
}

class ResetCommand : public ::testing::Test {
 protected:
  ResetCommand() : tools_(cwd_.dir()) { line_.setline(4); }

  // The one call the stand-in wget got, as the shell split it.
  std::vector<std::string> only_call() {
    auto calls = tools_.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? std::vector<std::string>{} : calls[0];
  }

  sup_test::TempCwd cwd_;
  sup_test::StandIns tools_;
  tavro::MessageCapture msgs_;
  canline line_;
};

TEST_F(ResetCommand, PostsTheFormToTheAddressInPlainDecimal) {
  // wget reads "010" as octal 8: the command carries each field in decimal so
  // that the reset reaches the listed host.
  line_.setlineip("127.000.000.010");
  line_.reset_line();
  EXPECT_EQ(only_call(),
            (std::vector<std::string>{"--post-data=FWUpdReset=1",
                                      "http://tavroadm:kix7parlo@127.0.0.10/Forms/Firmware"}));
  const std::string command =
      "wget --post-data=\"FWUpdReset=1\" http://tavroadm:kix7parlo@127.0.0.10/Forms/Firmware";
  ASSERT_EQ(msgs_.messages().size(), 1u);
  EXPECT_EQ(msgs_.messages()[0], std::make_pair(std::string(kCommandLabel), command));
  EXPECT_TRUE(line_.reset_first_);

  // Every further reset of the outage runs the command again, silently.
  line_.reset_line();
  line_.reset_line();
  EXPECT_EQ(tools_.calls().size(), 3u);
  EXPECT_EQ(msgs_.count(kCommandLabel), 1);

  // Once the line was good again (reset_first_ cleared) it is printed again.
  line_.reset_first_ = false;
  line_.setlineip("255.000.009.000");
  line_.reset_line();
  EXPECT_EQ(msgs_.count(kCommandLabel), 2);
  EXPECT_EQ(tools_.calls().back().at(1), "http://tavroadm:kix7parlo@255.0.9.0/Forms/Firmware");
}

TEST_F(ResetCommand, HostileOrMalformedAddressesNeverReachTheShell) {
  const std::string table = (cwd_.dir() / "esd-plugin").string();
  ::setenv("ZUNTAL_ESD_PLUGIN", table.c_str(), 1);
  std::ofstream(table) << "PeerName 3 = \"1;reboot;#12345\"\n";
  std::string ip;
  ASSERT_EQ(line_.getlineip(4, ip), 0) << "fifteen characters: the table lookup accepts it";
  ::unsetenv("ZUNTAL_ESD_PLUGIN");

  const std::vector<std::string> hostile = {
      ip,
      "$(touch canary)",
      "1.2.3.4;touch c",
      "1.2.3.4|touch c",
      "`touch canary`1",
      "127.0.0.1 &&x=1",
      "127.000.000.01\n",
      "256.000.000.001",
      "127.000.000.-01",
      "1270.00.000.001",
      "127..000.000.01",
      "1.1.1.1.1.1.1.1",
      "127.000.000.001.",
      "127.000.000.01 ",
      " 127.000.000.01",
      "127.000.000.0x1",
      "127.0.0.1",
      "",
  };
  for (const std::string& addr : hostile) {
    msgs_.clear();
    line_.reset_first_ = false;
    line_.setlineip(addr);
    line_.reset_line();
    line_.reset_line();
    EXPECT_EQ(msgs_.count(kRefusedLabel), 1) << "reported once per outage: \"" << addr << '"';
    EXPECT_EQ(msgs_.count(kCommandLabel), 0) << addr;
    EXPECT_TRUE(line_.reset_first_) << addr;
  }
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(exists(cwd_.dir() / "canary"));
  EXPECT_FALSE(exists(cwd_.dir() / "c"));
}

TEST_F(ResetCommand, MarkerForbidsEveryCommand) {
  line_.setlineip("127.000.000.010");
  line_.deny_wget_reset_ = true;
  line_.reset_line();
  line_.setlineip("1;reboot;#12345");
  line_.reset_line();
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(msgs_.messages().empty());
  EXPECT_FALSE(line_.reset_first_);
}

}  // namespace
