/*
 * Gathers the ports of cables found by the port search, then those of handsets the registry lists
 * as USB modems, as one text line each. An empty list means that neither was found.
 */
#include "cli/port_list.h"

#include "log/log_sink.h"
#include "modem/modem_link.h"
#include "modem/modem_registry.h"
#include "serial/port_discovery.h"

namespace qv::cli {

std::vector<std::string> CandidateLines(Registry& registry) {
  std::vector<std::string> lines;
  // The discovery keeps a reference to its sink: it must outlive the discovery.
  const LogSink no_log;
  PortDiscovery discovery(registry, no_log);
  discovery.SearchComPorts();
  for (const port_info_s& p : discovery.m_portList) {
    std::string line = p.strPort + "  cable";
    // A cable with no known adapter is still listed, just without serial number and USB path.
    if (const std::string adapter = discovery.AdapterOf(p.strPort); !adapter.empty()) {
      const AdapterDetails details = DescribeAdapter(registry, adapter);
      if (!details.serial.empty()) line += "  " + details.serial;
      if (!details.usb_path.empty()) line += "  USB " + details.usb_path;
    }
    lines.push_back(line);
  }
  for (const ModemInstance& m : ReadModemInstances(registry)) {
    if (m.AttachedTo.empty()) continue;
    // A prefix is enough to match, and the break keeps an instance from being listed twice.
    for (const ModemKind& kind : kModemKinds) {
      if (m.DriverDesc.starts_with(kind.description)) {
        lines.push_back(m.AttachedTo + "  modem  " + m.DriverDesc);
        break;
      }
    }
  }
  return lines;
}

}  // namespace qv::cli
