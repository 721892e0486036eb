// qv-upgrader-cli against qv-modem-handset-sim over pseudo-terminals, in real time: the
// handset found through a registry file the simulator writes, and what it heard read
// back from its events file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/image_builder.h"
#include "support/process.h"

namespace qv {

class ModemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "QV_modem.bin";
    test::WriteFile(image_, test::ModemImage(kImageSize, "QV_1.45_SATMR"));
    // The user's runtime folder, where archive entries are extracted: the tests' own.
    mkdir((dir_ / "run").c_str(), 0700);
  }

  // The simulator serving port `name`, listed in the registry file `registry`.
  std::unique_ptr<test::Process> StartSim(const std::string& name, std::vector<std::string> extra,
                                          const std::string& registry = "registry.reg") {
    std::vector<std::string> argv = {QV_MODEM_SIM_BIN, "--link", dir_ / name};
    for (const std::string& a : {std::string("--registry"), dir_ / registry,
                                 std::string("--events"), dir_ / (name + ".events")}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<test::Process>(argv, std::map<std::string, std::string>{},
                                               dir_.path(), name + "-sim");
    EXPECT_TRUE(sim->WaitForOutput("ready ", 5000));
    return sim;
  }

  // The upgrader with --yes (unless answer_yes_ is false) and `image` (the fixture's plain image when empty).
  std::unique_ptr<test::Process> StartCli(const std::string& name, std::vector<std::string> extra,
                                          const std::string& image = "",
                                          const std::string& registry = "registry.reg") {
    std::vector<std::string> argv = cli_wrapper_;
    for (const std::string& a : {std::string(QV_CLI_BIN), std::string("--log"), dir_ / (name + ".log")}) {
      argv.push_back(a);
    }
    if (answer_yes_) argv.push_back("--yes");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(image.empty() ? image_ : image);
    return std::make_unique<test::Process>(
        argv,
        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / registry},
                                           {"XDG_CONFIG_HOME", dir_ / "config"},
                                           {"XDG_RUNTIME_DIR", dir_ / "run"}},
        dir_.path(), name + "-cli");
  }

  // What the handset heard, one "port AT line" or "port header" a line.
  std::vector<std::string> Events(const std::string& name) {
    std::ifstream in(dir_ / (name + ".events"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t Count(const std::string& name, const std::string& part) {
    std::size_t n = 0;
    for (const auto& e : Events(name)) n += e.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until the handset has heard `part` at least `times` times; false after
  // `timeout_ms` or once `process` has ended.
  bool WaitForHeard(const std::string& name, const std::string& part, std::size_t times,
                    int timeout_ms, test::Process& process) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int code = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(name, part) >= times) return true;
      if (process.Poll(code)) return Count(name, part) >= times;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Whether the upgrader found the handset's boot area to differ from the image's.
  static bool BootErased(test::Process& cli) {
    return cli.Stdout().find("Boot erase enable") != std::string::npos;
  }

  // The upgrader's log of the run `name`, for a failure's message.
  std::string Log(const std::string& name) {
    std::ifstream in(dir_ / (name + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr std::size_t kImageSize = 300000;
  test::TempDir dir_;
  std::string image_;
  bool answer_yes_ = true;
  // A command the upgrader runs under (unshare, say); none when empty.
  std::vector<std::string> cli_wrapper_;
};

}  // namespace qv
