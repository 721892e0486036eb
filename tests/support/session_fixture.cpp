/*
 * Sets up simulated handsets and an image, then drives the worker's loop on virtual time until a
 * session is over. The outcome is read back from the messages the front end recorded. A handset
 * configured without an image takes image_ as it stands when added, so a test calls UseImage
 * before AddHandset to change it.
 */
#include "support/session_fixture.h"

#include "session/timers.h"

namespace qv::test {

sim::MemoryHandset& SessionFixture::AddHandset(const std::string& port, sim::HandsetConfig config) {
  if (config.image.empty()) config.image = image_;
  registry_text_ += "\"\\\\Device\\\\" + port + "\"=\"" + port + "\"\n";
  devices_text_ += "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+" + port +
                   "A\\0000\\Device Parameters]\n\"PortName\"=\"" + port + "\"\n";
  registry_.Set(ParseRegistryText(registry_text_ + devices_text_));
  handsets_.push_back(std::make_unique<sim::MemoryHandset>(loop_, backend_, port, std::move(config)));
  return *handsets_.back();
}

void SessionFixture::UseImage(const ImageTexts& texts, std::size_t size) {
  image_ = MakeImage(texts, size);
  const std::string path = dir_ / "SOCQV_image.bin";
  WriteFile(path, image_);
  worker_.image().path = path;
}

void SessionFixture::RunToEnd() {
  // Looks at every message still recorded, so an end left from an earlier session stops the clock
  // at once unless front_.Clear() ran in between.
  auto ended = [&] {
    for (const auto& m : front_.messages()) {
      if (m.msg == WM_USER_BTN_CTRL && m.wparam == BTN_ENABLE) return true;
      if (m.msg == WM_USER_DEVICE_COUNT) return true;
    }
    return false;
  };
  loop_.RunUntilIdle();
  while (!ended() && loop_.AdvanceToNextTimer()) {
  }
  loop_.RunUntilIdle();
}

LPARAM SessionFixture::EndString() const {
  LPARAM last = -1;
  for (const auto& m : front_.messages(WM_USER_BTN_CTRL)) {
    // Only a sent message counts here, though RunToEnd also stops on a posted one.
    if (m.wparam == BTN_ENABLE && m.sent) last = m.lparam;
  }
  return last;
}

void SessionFixture::ExpectIdle() {
  EXPECT_FALSE(worker_.com().IsOpen());
  for (UINT id : {IDT_CONNECT_RESPONSE, IDT_SETUP_RESPONSE, IDT_WRITE_RESPONSE, IDT_FINISH_RESPONSE,
                  IDT_BOOT_LOADER_TIMER_TEMP, IDT_PORT_SEARCH, IDT_WAIT_COM_RESTORE}) {
    EXPECT_FALSE(worker_.IsTimerArmed(id)) << id;
  }
  EXPECT_FALSE(worker_.image().data);
}

}  // namespace qv::test
