#include "platform/registry.h"

#include <cctype>

namespace qv {
namespace {

std::unique_ptr<RegNode> Clone(const RegNode& node) {
  auto copy = std::make_unique<RegNode>();
  copy->name = node.name;
  copy->values = node.values;
  for (const auto& child : node.subkeys) copy->subkeys.push_back(Clone(*child));
  return copy;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t sep = path.find('\\', start);
    const std::string_view part =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return parts;
}

RegNode* RegNode::Child(std::string_view child) const {
  for (const auto& k : subkeys) {
    if (EqualsNoCase(k->name, child)) return k.get();
  }
  return nullptr;
}

RegNode& RegNode::Ensure(std::string_view child) {
  if (RegNode* existing = Child(child)) return *existing;
  subkeys.push_back(std::make_unique<RegNode>());
  subkeys.back()->name = std::string(child);
  return *subkeys.back();
}

void RegNode::Set(std::string_view value_name, std::string data, bool is_number) {
  for (auto& v : values) {
    if (EqualsNoCase(v.name, value_name)) {
      v.data = std::move(data);
      v.is_number = is_number;
      return;
    }
  }
  values.push_back({std::string(value_name), std::move(data), is_number});
}

std::optional<std::string> RegKey::SubkeyName(std::size_t index) const {
  if (index >= node_->subkeys.size()) return std::nullopt;
  return node_->subkeys[index]->name;
}

std::optional<RegKey> RegKey::OpenSubkey(std::string_view path) const {
  const RegNode* node = node_;
  for (const auto part : SplitKeyPath(path)) {
    node = node->Child(part);
    if (node == nullptr) return std::nullopt;
  }
  return RegKey(root_, node);
}

std::optional<RegValue> RegKey::ValueAt(std::size_t index) const {
  if (index >= node_->values.size()) return std::nullopt;
  return node_->values[index];
}

std::optional<std::string> RegKey::Value(std::string_view value_name) const {
  for (const auto& v : node_->values) {
    if (EqualsNoCase(v.name, value_name)) return v.data;
  }
  return std::nullopt;
}

std::shared_ptr<const RegNode> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!root_) {
    std::shared_ptr<const RegNode> built(Build());
    root_ = built ? std::move(built) : std::make_shared<const RegNode>();
  }
  return root_;
}

std::optional<RegKey> Registry::Open(std::string_view path) const {
  std::shared_ptr<const RegNode> root = Snapshot();
  return RegKey(root, root.get()).OpenSubkey(path);
}

void Registry::Refresh() {
  std::shared_ptr<const RegNode> fresh(Build());
  if (!fresh) fresh = std::make_shared<RegNode>();
  std::lock_guard lock(mu_);
  root_ = std::move(fresh);
}

MemoryRegistry::MemoryRegistry(std::unique_ptr<RegNode> root) : source_(std::move(root)) {}

void MemoryRegistry::Set(std::unique_ptr<RegNode> root) {
  source_ = std::move(root);
  Refresh();
}

std::unique_ptr<RegNode> MemoryRegistry::Build() const {
  return source_ ? Clone(*source_) : std::make_unique<RegNode>();
}

}  // namespace qv
