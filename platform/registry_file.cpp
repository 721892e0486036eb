/*
 * Turns registry text, made of [key] lines with "name"="text" or "name"=dword:hex lines under
 * them, into a tree of nodes. Parse goes line by line and carries the current key from one to the
 * next; a line it cannot use is noted in Problems and passed over, so the rest still loads.
 * ParseRegistryText hands the caller the tree with the list of messages, while FileRegistry reads
 * its file first and condenses them into one sentence. SystemRegistry chooses between such a file
 * and the sysfs source by the environment.
 */
#include "platform/registry_file.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/registry_sysfs.h"
#include "platform/str_printf.h"

namespace qv {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads a quoted text at the start of `s`; moves `s` past it.
std::optional<std::string> Quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    // Only a doubled backslash and a backslash before a quote are escapes. Before any other
    // character the backslash is kept as text.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  // No closing quote was found; the caller's view has not been moved.
  return std::nullopt;
}

// Up to eight hexadecimal digits, as a number.
std::optional<std::uint32_t> Dword(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit adds four bits, so eight fill the value without loss: "1f" goes from 1 to 1 * 16
    // + 15 = 31.
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

// The problems of one text: the first hundred in full, the rest counted.
class Problems {
 public:
  void Add(std::size_t line, const std::string& what) {
    // Counts every problem but stores the text of the first ones only, so a file full of bad lines
    // does not fill memory with messages.
    if (++total_ <= kKept) kept_.push_back(StrPrintf("line %zu: %s", line, what.c_str()));
  }
  std::size_t total() const { return total_; }
  // Needs at least one problem; Build checks the total before it asks.
  const std::string& first() const { return kept_.front(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = kept_;
    // With 150 problems this gives 101 lines, the last one counting the other 50.
    if (total_ > kKept) {
      lines.push_back(StrPrintf("%zu more lines that do not parse", total_ - kKept));
    }
    return lines;
  }

 private:
  static constexpr std::size_t kKept = 100;
  std::vector<std::string> kept_;
  std::size_t total_ = 0;
};

std::unique_ptr<RegNode> Parse(const std::string& text, Problems& problems) {
  auto root = std::make_unique<RegNode>();
  RegNode* key = nullptr;
  bool skipping = false;  // under a key line that was refused: its values go with it
  std::size_t keys = 0;
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++number;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      key = nullptr;
      // Taken as refused until the whole path is accepted. Each early continue below thus drops
      // the values that follow without a message for every one.
      skipping = true;
      if (line.back() != ']' || line.size() < 2) {
        problems.Add(number, "a key line must end with ]");
        continue;
      }
      const auto parts = SplitKeyPath(line.substr(1, line.size() - 2));
      if (parts.empty()) {
        problems.Add(number, "a key line names no key");
        continue;
      }
      // Checked before any node is made, so a path that is too deep leaves nothing in the tree.
      if (parts.size() > kMaxKeyDepth) {
        problems.Add(number, StrPrintf("a key path deeper than %zu levels", kMaxKeyDepth));
        continue;
      }
      RegNode* at = root.get();
      for (const auto part : parts) {
        // Only keys not yet in the tree count: [A\B] followed by [A\C] makes three. At the limit
        // the tree built so far is returned, including parents already made for this line.
        if (at->Child(part) == nullptr && ++keys > kMaxRegistryKeys) {
          problems.Add(number, StrPrintf("more than %zu keys: the rest of the file is left out",
                                         kMaxRegistryKeys));
          return root;
        }
        at = &at->Ensure(part);
      }
      key = at;
      skipping = false;
      continue;
    }
    if (key == nullptr) {
      if (!skipping) problems.Add(number, "a value before any [key]");
      continue;
    }
    // Moves the line past the name, so that what remains should start at the equals sign.
    auto name = Quoted(line);
    line = Trim(line);
    if (!name || line.empty() || line.front() != '=') {
      problems.Add(number, "expected \"name\"=value");
      continue;
    }
    line = Trim(line.substr(1));
    if (line.starts_with("dword:")) {
      const auto value = Dword(line.substr(6));
      if (!value) {
        problems.Add(number, "dword: needs hexadecimal digits");
        continue;
      }
      // Numbers are kept as decimal text: dword:0000001f becomes "31". A name that comes again
      // under the same key replaces the earlier data.
      key->Set(*name, std::to_string(*value), true);
    } else if (auto data = Quoted(line)) {
      key->Set(*name, std::move(*data));
    } else {
      problems.Add(number, "a value is a \"text\" or dword:hex");
    }
  }
  return root;
}

}  // namespace

std::unique_ptr<RegNode> ParseRegistryText(const std::string& text,
                                           std::vector<std::string>* errors) {
  Problems problems;
  auto root = Parse(text, problems);
  // Replaces what the caller's list held, and leaves it empty when each line was understood.
  if (errors != nullptr) *errors = problems.Lines();
  return root;
}

std::unique_ptr<RegNode> FileRegistry::Build(std::string& problem) const {
  std::string text;
  if (const std::string why = ReadSourceFile(path_, kMaxRegistryFileBytes, true, text);
      !why.empty()) {
    problem = "cannot read the registry file " + path_ + ": " + why;
    // An unreadable file counts as an empty registry, with the reason left in the problem.
    return std::make_unique<RegNode>();
  }
  Problems problems;
  auto root = Parse(text, problems);
  if (problems.total() > 0) {
    problem = "the registry file " + path_ + " has lines that were skipped: " + problems.first();
    // Three bad lines show the first one followed by "(and 2 more)".
    if (problems.total() > 1) problem += StrPrintf(" (and %zu more)", problems.total() - 1);
  }
  return root;
}

std::unique_ptr<Registry> SystemRegistry() {
  const char* file = std::getenv("QV_REGISTRY_FILE");
  // A variable that is set but empty counts as unset. The file is looked at first, so the sysfs
  // root has no effect when both are given.
  if (file != nullptr && *file != '\0') return std::make_unique<FileRegistry>(file);
  const char* root = std::getenv("QV_SYSFS_ROOT");
  return std::make_unique<SysfsRegistry>((root != nullptr && *root != '\0') ? root : "/sys");
}

}  // namespace qv
