/*
 * Makes a raw pseudo-terminal pair reachable through a symbolic link, handing both descriptors to
 * the caller, who gives them back to ClosePtyLink.
 */
#include "sim/pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::sim {
namespace {

// Without raw mode the line discipline would echo input and turn byte 0x0D into 0x0A, corrupting
// binary data.
void MakeRaw(int fd) {
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

bool OpenPtyLink(const std::string& link, int& master, int& slave, std::string* error) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    if (error != nullptr) *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  MakeRaw(master);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) MakeRaw(slave);
  // symlink fails with EEXIST on an existing name, so the old link goes first.
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    if (error != nullptr) *error = "cannot create " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void ClosePtyLink(int& master, int& slave) {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  // With both at -1, a second call closes nothing.
  slave = master = -1;
}

}  // namespace qv::sim
