// The sysfs view on a device tree made from the input under a temporary folder: USB
// devices whose attributes may be missing, odd texts, FIFOs, folders, links or huge
// files; ttys on their interfaces, on the mainboard, or with device links that dangle,
// loop or lead out of the tree. The view must come back (never wait on a FIFO), and
// discovery must read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log_writer.h"
#include "modem/modem_registry.h"
#include "platform/registry_sysfs.h"
#include "serial/port_discovery.h"

namespace {

namespace fs = std::filesystem;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A length byte, then up to that many bytes (at most `max`).
  std::string Text(std::size_t max) {
    const std::size_t n =
        std::min<std::size_t>({std::size_t{Byte()}, max, size_ - std::min(at_, size_)});
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // A text usable as one file name.
  std::string Name() {
    std::string s = Text(24);
    for (char& c : s) {
      if (c == '/' || c == '\0') c = '_';
    }
    return s.empty() || s == "." || s == ".." ? "x" : s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void Mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
}

// A new file in place of whatever had the name (the input may name a thing twice): an
// open of a FIFO made before would wait for a reader.
void WriteText(const fs::path& p, const std::string& text) {
  ::unlink(p.c_str());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

// An attribute in one of the shapes a tree may give it.
void Attribute(Input& in, const fs::path& p) {
  const int kind = in.Byte() % 6;
  const std::string text = in.Text(40);
  switch (kind) {
    case 0:
      break;  // missing
    case 1:
      WriteText(p, text);
      break;
    case 2:
      ::mkfifo(p.c_str(), 0600);
      break;
    case 3:
      Mkdirs(p);
      break;
    case 4:
      WriteText(p.string() + "-target", text);
      ::symlink((p.string() + "-target").c_str(), p.c_str());
      break;
    default:
      WriteText(p, text);
      if (::truncate(p.c_str(), 1 << 20) != 0) {
      }
      break;
  }
}

void Link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::create_directory_symlink(target, at, ec);
}

void Build(Input& in, const fs::path& root) {
  const fs::path devices = root / "devices/pci0000:00/0000:00:14.0/usb1";
  const fs::path tty_class = root / "class/tty";
  Mkdirs(tty_class);
  for (const char* driver : {"bus/usb-serial/drivers/ftdi_sio", "bus/usb/drivers/ftdi_sio",
                             "bus/usb/drivers/cdc_acm", "bus/platform/drivers/serial8250"}) {
    Mkdirs(root / driver);
  }
  std::vector<fs::path> usb;
  for (int ops = 0; ops < 32 && !in.empty(); ++ops) {
    switch (in.Byte() % 5) {
      case 0: {  // a USB device, perhaps behind a hub
        const std::string name = "1-" + std::to_string(in.Byte() % 8);
        const fs::path dev = (in.Byte() & 1) ? devices / "1-9" / (name + ".1") : devices / name;
        Mkdirs(dev);
        for (const char* a : {"idVendor", "idProduct", "serial", "product"}) Attribute(in, dev / a);
        usb.push_back(dev);
        break;
      }
      case 1: {  // a tty on an interface of one of them
        if (usb.empty()) break;
        const fs::path& dev = usb[in.Byte() % usb.size()];
        const fs::path interface =
            dev / (dev.filename().string() + ":1." + std::to_string(in.Byte() % 4));
        Mkdirs(interface);
        Attribute(in, interface / "bInterfaceNumber");
        const std::string tty = in.Name();
        const int driver = in.Byte() % 3;
        fs::path port = interface;
        if (driver == 0) {
          Link(root / "bus/usb/drivers/ftdi_sio", interface / "driver");
          port = interface / tty;
          Mkdirs(port);
          Link(root / "bus/usb-serial/drivers/ftdi_sio", port / "driver");
        } else if (driver == 1) {
          Link(root / "bus/usb/drivers/cdc_acm", interface / "driver");
        }
        Mkdirs(port / "tty" / tty);
        Link(port, port / "tty" / tty / "device");
        Link(port / "tty" / tty, tty_class / tty);
        break;
      }
      case 2: {  // a mainboard port
        const fs::path dev = root / "devices/platform/serial8250";
        Mkdirs(dev);
        Link(root / "bus/platform/drivers/serial8250", dev / "driver");
        const std::string tty = in.Name();
        Mkdirs(dev / "tty" / tty);
        Link(dev, dev / "tty" / tty / "device");
        Link(dev / "tty" / tty, tty_class / tty);
        break;
      }
      case 3: {  // a class entry whose device link goes somewhere odd
        const fs::path entry = tty_class / in.Name();
        Mkdirs(entry);
        switch (in.Byte() % 4) {
          case 0:
            Link(root / "nowhere", entry / "device");
            break;
          case 1:
            Link(entry / "device", entry / "device");
            break;  // a loop
          case 2:
            Link("/", entry / "device");
            break;
          default:
            Link(root, entry / "device");
            break;
        }
        break;
      }
      default: {  // a class entry that is no folder
        const fs::path entry = tty_class / in.Name();
        if (in.Byte() & 1) {
          ::mkfifo(entry.c_str(), 0600);
        } else {
          WriteText(entry, "x");
        }
        break;
      }
    }
  }
}

// A folder of this process's in memory where there is one: a tree is made and removed
// at every run.
std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp == '/') return tmp;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

const fs::path& Root() {
  static const fs::path root = [] {
    const fs::path base = fs::path(TempBase()) / ("qv-fuzz-sysfs-" + std::to_string(::getpid()));
    ::mkdir(base.c_str(), 0700);
    return base / "sys";
  }();
  // Registered once the name is made, so that it is still there when this runs.
  [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  });
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::NoLog log;
  const fs::path& root = Root();
  std::error_code ec;
  fs::remove_all(root, ec);
  Input in(data, size);
  Build(in, root);

  qv::SysfsRegistry registry(root.string());
  qv::PortDiscovery discovery(registry, log);
  discovery.SearchComPorts();
  const auto ports = discovery.m_portList;  // PortsOfAdapter searches again
  for (const auto& port : ports) {
    const std::string adapter = discovery.AdapterOf(port.strPort);
    if (adapter.empty()) continue;
    qv::DescribeAdapter(registry, adapter);
    // Every key the view made for an adapter leads back to its port.
    bool found = false;
    for (const std::string& p : discovery.PortsOfAdapter(adapter))
      found = found || p == port.strPort;
    if (!found) std::abort();
  }
  qv::ReadModemInstances(registry);
  registry.Problem();
  fs::remove_all(root, ec);
  return 0;
}
