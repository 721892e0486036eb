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
  std::string data;  // string values; numbers in decimal
  bool is_number = false;
};

// One key and everything below it. The sources are files anyone can write, so a tree
// may be as deep or as wide as they make it: nothing here recurses (tearing down
// included), and a key with many subkeys or values finds them by name through an index
// rather than by a scan of all of them.
class RegNode {
 public:
  RegNode() = default;
  explicit RegNode(std::string name) : name_(std::move(name)) {}
  ~RegNode();
  RegNode(const RegNode&) = delete;
  RegNode& operator=(const RegNode&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<RegValue>& values() const { return values_; }
  std::size_t SubkeyCount() const { return subkeys_.size(); }
  const RegNode& Subkey(std::size_t index) const { return *subkeys_[index]; }

  const RegNode* Child(std::string_view name) const;
  const RegValue* Value(std::string_view name) const;
  // The child `name`, created at the end when missing.
  RegNode& Ensure(std::string_view name);
  // Sets a value, keeping its place when it exists.
  void Set(std::string_view name, std::string data, bool is_number = false);

 private:
  std::optional<std::size_t> SubkeyPosition(std::string_view name) const;
  std::optional<std::size_t> ValuePosition(std::string_view name) const;

  std::string name_;
  std::vector<RegValue> values_;
  std::vector<std::unique_ptr<RegNode>> subkeys_;
  // Open-addressed tables of positions + 1 (0: free), kept once a key holds more than a
  // few entries; empty before.
  std::vector<std::uint32_t> subkey_slots_;
  std::vector<std::uint32_t> value_slots_;
};

// A deep copy, made without recursion.
std::unique_ptr<RegNode> CloneTree(const RegNode& node);

bool EqualsNoCase(std::string_view a, std::string_view b);

class RegKey {
 public:
  RegKey(std::shared_ptr<const RegNode> root, const RegNode* node)
      : root_(std::move(root)), node_(node) {}

  const std::string& name() const { return node_->name(); }
  std::size_t SubkeyCount() const { return node_->SubkeyCount(); }
  std::optional<std::string> SubkeyName(std::size_t index) const;
  std::optional<RegKey> OpenSubkey(std::string_view path) const;
  std::size_t ValueCount() const { return node_->values().size(); }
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
  // Why the source of the latest snapshot could not be read, or not whole, in a
  // sentence a front end prints as it is ("cannot read the registry file /x.reg: it
  // is a folder, not a file"); empty when it was read whole. Takes the first snapshot
  // when none was taken yet.
  std::string Problem() const;

 protected:
  // A snapshot of the source (never null); `problem` gets why it is empty or partial.
  virtual std::unique_ptr<RegNode> Build(std::string& problem) const = 0;

 private:
  std::shared_ptr<const RegNode> Snapshot() const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<const RegNode> root_;
  mutable std::string problem_;
};

// A registry kept in memory, filled by hand (tests) or from text.
class MemoryRegistry : public Registry {
 public:
  explicit MemoryRegistry(std::unique_ptr<RegNode> root = nullptr);
  void Set(std::unique_ptr<RegNode> root);

 protected:
  std::unique_ptr<RegNode> Build(std::string& problem) const override;

 private:
  std::unique_ptr<RegNode> source_;
};

// Splits "A\\B\\C" at backslashes, dropping empty parts.
std::vector<std::string_view> SplitKeyPath(std::string_view path);

// The whole of the regular file `path`, for the registry's sources: never waits on
// what is not a regular file (a FIFO without a writer, a device that never ends) and
// never takes more than `limit` bytes. Empty on success, else why not, in words that
// follow "cannot read X: " ("there is no such file", "it is a folder, not a file", "it
// is larger than 4 MiB"). Without `follow_link` a symbolic link is refused too.
std::string ReadSourceFile(const std::string& path, std::size_t limit, bool follow_link,
                           std::string& text);

}  // namespace qv
