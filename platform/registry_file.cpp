#include "platform/registry_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry_sysfs.h"
#include "platform/str_printf.h"

namespace qv {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a quoted text at the start of `s`; moves `s` past it.
std::optional<std::string> Quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<RegNode> ParseRegistryText(const std::string& text,
                                           std::vector<std::string>* errors) {
  auto root = std::make_unique<RegNode>();
  RegNode* key = nullptr;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  auto problem = [&](const char* what) {
    if (errors != nullptr) errors->push_back(StrPrintf("line %d: %s", number, what));
  };
  while (std::getline(in, raw)) {
    ++number;
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        problem("a key line must end with ]");
        key = nullptr;
        continue;
      }
      key = root.get();
      for (const auto part : SplitKeyPath(line.substr(1, line.size() - 2))) {
        key = &key->Ensure(part);
      }
      continue;
    }
    if (key == nullptr) {
      problem("a value before any [key]");
      continue;
    }
    auto name = Quoted(line);
    line = Trim(line);
    if (!name || line.empty() || line.front() != '=') {
      problem("expected \"name\"=value");
      continue;
    }
    line = Trim(line.substr(1));
    if (line.starts_with("dword:")) {
      char* end = nullptr;
      const std::string digits(line.substr(6));
      const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
      if (digits.empty() || *end != '\0') {
        problem("dword: needs hexadecimal digits");
        continue;
      }
      key->Set(*name, std::to_string(value), true);
    } else if (auto data = Quoted(line)) {
      key->Set(*name, *data);
    } else {
      problem("a value is a \"text\" or dword:hex");
    }
  }
  return root;
}

std::unique_ptr<RegNode> FileRegistry::Build() const {
  std::ifstream in(path_);
  if (!in) return std::make_unique<RegNode>();
  std::ostringstream text;
  text << in.rdbuf();
  return ParseRegistryText(text.str());
}

std::unique_ptr<Registry> SystemRegistry() {
  const char* file = std::getenv("QV_REGISTRY_FILE");
  if (file != nullptr && *file != '\0') return std::make_unique<FileRegistry>(file);
  const char* root = std::getenv("QV_SYSFS_ROOT");
  return std::make_unique<SysfsRegistry>((root != nullptr && *root != '\0') ? root : "/sys");
}

}  // namespace qv
