// A read-only view of the system's device registry: keys below the local machine,
// each with ordered values and ordered subkeys. Names compare case-insensitively.
//
// A registry is a snapshot; Refresh() takes a new one. Open keys keep the snapshot
// they came from, so a refresh on another thread never pulls a key from under a
// reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct RegValue {
  std::string name;
  std::string data;           // string values; numbers in decimal
  bool is_number = false;
};

struct RegNode {
  std::string name;
  std::vector<RegValue> values;
  std::vector<std::unique_ptr<RegNode>> subkeys;

  RegNode* Child(std::string_view name) const;
  // The child `name`, created at the end when missing.
  RegNode& Ensure(std::string_view name);
  // Sets a value, keeping its place when it exists.
  void Set(std::string_view name, std::string data, bool is_number = false);
};

bool EqualsNoCase(std::string_view a, std::string_view b);

class RegKey {
 public:
  RegKey(std::shared_ptr<const RegNode> root, const RegNode* node)
      : root_(std::move(root)), node_(node) {}

  const std::string& name() const { return node_->name; }
  std::size_t SubkeyCount() const { return node_->subkeys.size(); }
  std::optional<std::string> SubkeyName(std::size_t index) const;
  std::optional<RegKey> OpenSubkey(std::string_view path) const;
  std::size_t ValueCount() const { return node_->values.size(); }
  std::optional<RegValue> ValueAt(std::size_t index) const;
  std::optional<std::string> Value(std::string_view name) const;

 private:
  std::shared_ptr<const RegNode> root_;
  const RegNode* node_;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key by its path below the local machine ("HARDWARE\\DEVICEMAP\\SERIALCOMM").
  std::optional<RegKey> Open(std::string_view path) const;
  // Takes a new snapshot of the source.
  void Refresh();

 protected:
  virtual std::unique_ptr<RegNode> Build() const = 0;

 private:
  std::shared_ptr<const RegNode> Snapshot() const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<const RegNode> root_;
};

// A registry kept in memory, filled by hand (tests) or from text.
class MemoryRegistry : public Registry {
 public:
  explicit MemoryRegistry(std::unique_ptr<RegNode> root = nullptr);
  void Set(std::unique_ptr<RegNode> root);

 protected:
  std::unique_ptr<RegNode> Build() const override;

 private:
  std::unique_ptr<RegNode> source_;
};

// Splits "A\\B\\C" at backslashes, dropping empty parts.
std::vector<std::string_view> SplitKeyPath(std::string_view path);

}  // namespace qv
