// The registry file's text reader on arbitrary text, and what reads the view: port
// discovery (which walks the FTDI bus key by key), the modem class, the adapter details
// and the copy a snapshot is taken from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log_writer.h"
#include "modem/modem_registry.h"
#include "platform/registry_file.h"
#include "serial/port_discovery.h"

namespace {

// The number of keys below `node`, itself included, counted without recursion.
std::size_t Keys(const qv::RegNode& node) {
  std::size_t n = 0;
  std::vector<const qv::RegNode*> pending{&node};
  while (!pending.empty()) {
    const qv::RegNode* at = pending.back();
    pending.pop_back();
    ++n;
    for (std::size_t i = 0; i < at->SubkeyCount(); ++i) pending.push_back(&at->Subkey(i));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::NoLog log;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> errors;
  auto root = qv::ParseRegistryText(text, &errors);
  const std::size_t keys = Keys(*root);
  // One key at most for every byte of a key line, and never past the limit.
  if (keys > text.size() + 1 || keys > qv::kMaxRegistryKeys + 1) std::abort();

  qv::MemoryRegistry registry(std::move(root));
  qv::PortDiscovery discovery(registry, log);
  discovery.SearchComPorts();
  for (const auto& port : discovery.m_portList) {
    const std::string adapter = discovery.AdapterOf(port.strPort);
    if (!adapter.empty()) qv::DescribeAdapter(registry, adapter);
  }
  qv::ReadModemInstances(registry);
  qv::list_serial_ports(registry);
  return 0;
}
