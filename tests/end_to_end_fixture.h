// The command-line tests' world: qv-upgrader-cli and qv-handset-sim in a fresh folder,
// found through a registry file, on real pseudo-terminals and in real time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/image_builder.h"
#include "support/json.h"
#include "support/process.h"

namespace qv::test {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = dir_ / "handset";
    test::WriteSimulatorRegistry(dir_ / "registry.reg", port);
    // A 2 MiB archive with the session's entry.
    image_ = test::MakeImage({}, 2 * 1048576);
    test::WriteZip(dir_ / "fw.stf", {{"SOCQV_fw.bin", image_}});
  }

  // A simulated handset behind dir_/link, reporting into dir_/link.json (the first
  // one's report is Report()).
  // `exit_after_finish` false: it stays (a handset that restarts after its upgrade).
  std::unique_ptr<test::Process> StartSim(std::vector<std::string> extra,
                                          const std::string& link = "handset",
                                          bool exit_after_finish = true) {
    const std::string report = link == "handset" ? "report.json" : link + ".json";
    std::vector<std::string> argv = {QV_SIM_BIN, "--link", dir_ / link, "--image",
                                     dir_ / "fw.stf", "--report", dir_ / report};
    if (exit_after_finish) argv.push_back("--exit-after-finish");
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<test::Process>(
        argv, std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"}},
        dir_.path(), "sim-" + link);
    EXPECT_TRUE(sim->WaitForOutput("ready ", 5000));
    return sim;
  }

  // The archive both sides use, with these version texts.
  void UseImage(const test::ImageTexts& texts) {
    image_ = test::MakeImage(texts, 2 * 1048576);
    test::WriteZip(dir_ / "fw.stf", {{"SOCQV_fw.bin", image_}});
  }

  std::string Log() {
    std::ifstream log(dir_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  std::unique_ptr<test::Process> StartCli(std::vector<std::string> extra = {},
                                          bool stdout_pipe = false,
                                          const std::string& stdin_path = "") {
    std::vector<std::string> argv = {QV_CLI_BIN, "--log", dir_ / "log.txt"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_ / "fw.stf");
    std::filesystem::create_directories(dir_ / "tmp");
    return std::make_unique<test::Process>(argv, Environment(), dir_.path(), "cli", stdout_pipe, stdin_path);
  }

  // The adapters plugged in now, each link its own: "a" is adapter SIMA's port, "b"
  // SIMB's, whichever are there. The view changes at once, never half written.
  // `serials`: the adapter's own serial number for some links (by default the adapter is
  // known by its key, "SIM" and the link's first letter).
  void Plug(const std::vector<std::string>& links, const std::map<std::string, std::string>& serials = {}) {
    std::ofstream out(dir_ / "registry.new");
    out << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    for (const auto& link : links) out << "\"\\\\Device\\\\VCP" << link << "\"=\"" << std::string(dir_ / link) << "\"\n";
    for (const auto& link : links) {
      const char letter = static_cast<char>(std::toupper(link[0]));
      const std::string key =
          std::string("[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIM") + letter + "\\0000";
      if (const auto serial = serials.find(link); serial != serials.end()) {
        out << key << "]\n\"SerialNumber\"=\"" << serial->second << "\"\n";
      }
      out << key << "\\Device Parameters]\n\"PortName\"=\"" << std::string(dir_ / link) << "\"\n";
    }
    out.close();
    std::filesystem::rename(dir_ / "registry.new", dir_ / "registry.reg");
  }

  // The port can be had exclusively: nobody holds it any more.
  bool PortIsFree() {
    const int fd = open((dir_ / "handset").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  // No file left in the temporary folders (the private extraction folder may stay).
  bool NothingExtractedLeft() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "tmp")) {
      if (!e.is_directory()) return false;
    }
    return true;
  }

  std::string Report() {
    std::ifstream in(dir_ / "report.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A report the command line wrote into dir_, read as a program would.
  test::Json ReadReport(const std::string& name) {
    std::ifstream in(dir_ / name);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto json = test::ParseJson(text);
    EXPECT_TRUE(json) << text;
    return json.value_or(test::Json{});
  }

  // A station whose output goes to dir_/<name>.out, its reports and logs to "reports"
  // and "logs" (another name's to "<name>-reports" and "<name>-logs").
  std::unique_ptr<Process> StartStation(std::vector<std::string> extra, const std::string& name = "station") {
    const std::string prefix = name == "station" ? "" : name + "-";
    std::vector<std::string> argv = {QV_CLI_BIN, "--station", "--report-dir", dir_ / (prefix + "reports"),
                                     "--log-dir", dir_ / (prefix + "logs")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_ / "fw.stf");
    std::filesystem::create_directories(dir_ / "tmp");
    return std::make_unique<Process>(argv, Environment(), dir_.path(), name);
  }

  // The station's reports, by the adapter serial each names.
  std::map<std::string, Json> Reports() {
    std::map<std::string, Json> reports;
    if (!std::filesystem::exists(dir_ / "reports")) return reports;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "reports")) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".json")) {
        const Json r = ReadReport("reports/" + name);
        const std::string serial = r["adapter"]["serial"].string;
        EXPECT_EQ(reports.count(serial), 0u) << "two reports for " << serial;
        EXPECT_TRUE(name.starts_with(serial + "-")) << name;
        reports[serial] = r;
      }
    }
    return reports;
  }

  // What the upgraders of a test run with: its registry file and folders, and `env_`.
  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> env = {{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                                              {"XDG_CONFIG_HOME", dir_ / "config"},
                                              {"TMPDIR", dir_ / "tmp"},
                                              {"XDG_RUNTIME_DIR", dir_ / "tmp"}};
    for (const auto& [key, value] : env_) env[key] = value;
    return env;
  }

  test::TempDir dir_;
  test::Bytes image_;
  std::map<std::string, std::string> env_;  // more for the upgraders (QV_LOCK_DIR, say)
};

// Waits until `done` holds, looking every 20 ms, up to `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
}

}  // namespace qv::test
