// A real pseudo-terminal: the test holds the master, the code under test opens the
// slave by its path, as it would open a USB-serial port.
#pragma once

#include <string>

namespace qv::test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }

  void Write(const std::string& bytes);
  // Reads what arrives within `timeout_ms`, until `expected` bytes are there.
  std::string Read(std::size_t expected, int timeout_ms);
  // Closes the master: the slave's users see a hang-up.
  void CloseMaster();

 private:
  int master_ = -1;
  std::string slave_path_;
};

}  // namespace qv::test
