// The modem-port procedure's tests' world: the procedure on the virtual clock against
// the simulated modem handset, with the main window's side recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "modem/modem_procedure.h"
#include "platform/registry_file.h"
#include "platform/registry_sysfs.h"
#include "res/string_table.h"
#include "sim/memory_modem_port.h"
#include "support/image_builder.h"

namespace qv::test {


// The main window's side, recorded; questions answered OK, the end dialog "&Upgrade".
class FakeModemHost final : public ModemHost {
 public:
  // The texts go through Add, which takes mu, so a test can look at the lists once the calls
  // recording them have returned.
  void SetStatusText(const std::string& text) override { Add(statuses, text); }
  void SetProgressRange(int, int high) override { range = high; }
  // The position and its log change under one lock, so after the first call progress equals the
  // last entry of progress_log. The log keeps repeats and backward steps that the single value
  // would hide.
  void SetProgress(int position) override {
    std::lock_guard lock(mu);
    progress = position;
    progress_log.push_back(position);
  }
  int ProgressPosition() const override { return progress; }
  void SetProgressText(const std::string& text) override { Add(progress_texts, text); }
  void SetProgressColour(std::uint32_t rgb) override { colour = rgb; }
  void EnableStartOpen(bool enable) override { start = open = enable; }
  void EnableStart(bool enable) override { start = enable; }
  // Sets start and open together with controls, so a later EnableStart or EnableStartOpen changes
  // the buttons but leaves controls as it was here.
  void EnableControls(bool enable) override { controls = start = open = enable; }
  // Add takes mu itself and has released it before the guard below locks it again. std::mutex is
  // not recursive, so moving the guard above Add would deadlock.
  void Message(const std::string& text, const std::string&, BoxIcon icon) override {
    Add(messages, text);
    std::lock_guard lock(mu);
    icons.push_back(icon);
  }
  bool AskOkCancel(const std::string& text) override {
    Add(questions, text);
    return ok;
  }
  int EndDialog() override {
    ++end_dialogs;
    return end_answer;
  }
  void RequestClose() override { close_requested = true; }
  void ExitProgram(int status) override { exit_status = status; }
  void MarkStarted() override { started = true; }
  void DataToCtrl() override {}
  std::optional<std::string> PrepareModemImage(const std::string& path) override { return path; }
  bool automatic_mode() const override { return automatic; }
  void set_automatic_mode(bool on) override { automatic = on; }

  void Add(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard lock(mu);
    list.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> statuses, progress_texts, messages, questions;
  std::vector<int> progress_log;
  std::vector<BoxIcon> icons;
  // The -1 in exit_status means that ExitProgram was not called, so a test can tell that apart
  // from an exit with 0.
  int progress = 0, range = 0, end_dialogs = 0, end_answer = 1, exit_status = -1;
  std::uint32_t colour = 0;
  bool start = false, open = false, controls = false, ok = true, automatic = false,
       close_requested = false, started = false;
};


// Wires the procedure to a simulated handset: AddHandset makes the device known to the registry
// and the opener, UseImage or Accept supplies the image, and the test then reads the outcome from
// host_ and from the handset model's report.
class ModemTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order listed here. What
  // link_ and procedure_ are given must therefore stay declared above them.
  ModemTest()
      : opener_(clock_),
        link_(registry_, opener_, clock_, &host_),
        procedure_(link_, host_, clock_) {}

  // The registry's AttachedTo and the opener's port must both be ttyACM0, or the modem found would
  // not lead to this handset. The description is pasted into the registry text as it is, so a
  // quote or backslash in it would be read as syntax.
  sim::ModemHandsetModel& AddHandset(sim::ModemHandsetConfig config = {},
                                     const std::string& desc = "Marlune QV USB Modem") {
    registry_.Set(ParseRegistryText(
        "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
        "\"DriverDesc\"=\"" + desc + "\"\n\"AttachedTo\"=\"ttyACM0\"\n"));
    return opener_.AddHandset("ttyACM0", std::move(config));
  }
  // The bytes are also kept in image_, so a test can compare them with what the handset received.
  std::string UseImage(const Bytes& image) {
    image_ = image;
    const std::string path = dir_ / "QV_modem.bin";
    test::WriteFile(path, image);
    return path;
  }
  // The image as OPEN would have accepted it, for the flash steps alone.
  void Accept(ModemImageState& s, const Bytes& image) {
    s.modem_file_path = UseImage(image);
    s.modem_file_length = static_cast<std::uint32_t>(image.size());
    s.modem_file_accepted = true;
  }
  // Picks the headers with this command from the handset's report in their recorded order; the
  // result is empty if there was none.
  std::vector<sim::ModemReport::Header> Headers(const sim::ModemHandsetModel& m, std::uint8_t cmd) {
    std::vector<sim::ModemReport::Header> out;
    for (const auto& h : m.report().headers) {
      if (h.command == cmd) out.push_back(h);
    }
    return out;
  }

  VirtualClock clock_;
  MemoryRegistry registry_;
  sim::MemoryModemPortOpener opener_;
  FakeModemHost host_;
  ModemLink link_;
  ModemProcedure procedure_;
  test::TempDir dir_;
  Bytes image_;
};

}  // namespace qv::test
