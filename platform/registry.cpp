/*
 * Keeps registry trees in memory and hands out keys from them. A node holds its values and subkeys
 * in the order they were added and finds them by name, by a scan while they are few and through a
 * hash index after that. A registry gets a tree from Build on first use or on Refresh and
 * publishes it under a mutex as a shared pointer. The keys it opens share that pointer, so they
 * outlive a later refresh. ReadSourceFile stands apart from the trees and loads a file of bounded
 * size for whoever parses it.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/str_printf.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

// Up to this many entries a key is scanned; past it, it keeps an index.
constexpr std::size_t kScanLimit = 8;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds case before mixing, so names that EqualsNoCase takes as equal get the same hash. The two
// must go on using the same folding, or the index would miss entries that a scan finds.
std::size_t HashNoCase(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const char c : s) {
    // The cast keeps a byte above 127 from being sign-extended into the high bits of the hash.
    h ^= static_cast<unsigned char>(LowerAscii(c));
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

// The open-addressed index of a key's subkeys or values: `slots` hold positions + 1 in
// a table of a power-of-two size at most half full; `name_at(position)` gives a name.
template <class NameAt>
std::optional<std::size_t> FindSlot(const std::vector<std::uint32_t>& slots, std::string_view name,
                                    const NameAt& name_at) {
  // The size is a power of two, so the mask does the work of a modulo. An empty table would give a
  // mask of all ones, which is why Lookup comes here only when there are slots.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = HashNoCase(name) & mask;; i = (i + 1) & mask) {
    // A free slot ends the search: entries are not removed from a table, so no name can lie beyond
    // a gap in its run. The loop relies on the table having such a gap.
    if (slots[i] == 0) return std::nullopt;
    if (EqualsNoCase(name_at(slots[i] - 1), name)) return slots[i] - 1;
  }
}

template <class NameAt>
void PutSlot(std::vector<std::uint32_t>& slots, std::size_t position, const NameAt& name_at) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = HashNoCase(name_at(position)) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  // The shift by one leaves 0 to mean a free slot: position 0 is stored as 1.
  slots[i] = static_cast<std::uint32_t>(position + 1);
}

// Called after the entry at `count - 1` was added: indexes it, building or growing the
// table as the count requires.
template <class NameAt>
void Indexed(std::vector<std::uint32_t>& slots, std::size_t count, const NameAt& name_at) {
  if (count <= kScanLimit) return;
  // The ninth entry builds the first table: 16 doubles until it reaches at least 36, which gives
  // 64 slots. Those last through 32 entries; the 33rd makes a table of 256.
  if (slots.size() < 2 * count) {
    std::size_t size = 2 * kScanLimit;
    while (size < 4 * count) size *= 2;
    slots.assign(size, 0);
    // A new size means a new mask, so every position is placed again. That includes the newest
    // one, hence the return before the single insert below.
    for (std::size_t p = 0; p < count; ++p) PutSlot(slots, p, name_at);
    return;
  }
  PutSlot(slots, count - 1, name_at);
}

template <class NameAt>
std::optional<std::size_t> Lookup(const std::vector<std::uint32_t>& slots, std::size_t count,
                                  std::string_view name, const NameAt& name_at) {
  // Once a table exists it is the sole authority, so an entry added without a call to Indexed
  // would not be found.
  if (!slots.empty()) return FindSlot(slots, name, name_at);
  for (std::size_t p = 0; p < count; ++p) {
    if (EqualsNoCase(name_at(p), name)) return p;
  }
  return std::nullopt;
}

// Uses the larger unit only when it divides evenly: 4194304 gives "4 MiB", while 1536 stays "1536
// bytes".
std::string Size(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return StrPrintf("%zu MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return StrPrintf("%zu KiB", bytes >> 10);
  return StrPrintf("%zu bytes", bytes);
}

std::string KindWords(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a pipe (FIFO), not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  return "it is not a regular file";
}

std::string ErrnoWords(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
      return "there is no such file";
    case ENOTDIR:
      return "a part of its path is not a folder";
    case EACCES:
      return "permission denied";
    case ELOOP:
      return "it is a symbolic link";
    case ENXIO: {
      // A socket cannot be opened at all; say what it is.
      struct stat st {};
      // The lstat may change errno, but the text after the switch uses the error passed in.
      if (::lstat(path.c_str(), &st) == 0) return KindWords(st.st_mode);
      break;
    }
    default:
      break;
  }
  return std::strerror(error);
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // A path that ends in a backslash leaves start equal to the size; that last round yields an
  // empty part, which is dropped. The parts are views into the caller's text and must not outlive
  // it.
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

RegNode::~RegNode() {
  // Children are taken apart here, one level at a time, before any of them dies: a
  // chain of a million keys would otherwise be torn down a million calls deep.
  std::vector<std::unique_ptr<RegNode>> pending = std::move(subkeys_);
  while (!pending.empty()) {
    std::unique_ptr<RegNode> node = std::move(pending.back());
    pending.pop_back();
    // The children move to the list, so the node that dies at the end of this round has none left
    // to descend into.
    for (auto& child : node->subkeys_) pending.push_back(std::move(child));
    // Moving left null pointers in the vector. The node's own destructor would take them over and
    // dereference them if they stayed.
    node->subkeys_.clear();
  }
}

std::optional<std::size_t> RegNode::SubkeyPosition(std::string_view child) const {
  return Lookup(subkey_slots_, subkeys_.size(), child,
                [this](std::size_t p) -> std::string_view { return subkeys_[p]->name_; });
}

std::optional<std::size_t> RegNode::ValuePosition(std::string_view value_name) const {
  return Lookup(value_slots_, values_.size(), value_name,
                [this](std::size_t p) -> std::string_view { return values_[p].name; });
}

// The pointer holds as long as the parent lives, since each child has its own allocation and is
// not moved when the list grows.
const RegNode* RegNode::Child(std::string_view child) const {
  const auto at = SubkeyPosition(child);
  return at ? subkeys_[*at].get() : nullptr;
}

// The pointer leads into the vector of values, so a later Set that adds a value may invalidate it.
const RegValue* RegNode::Value(std::string_view value_name) const {
  const auto at = ValuePosition(value_name);
  return at ? &values_[*at] : nullptr;
}

RegNode& RegNode::Ensure(std::string_view child) {
  // An existing child keeps its first spelling: asking for "com1" after "COM1" returns the node
  // named "COM1".
  if (const auto at = SubkeyPosition(child)) return *subkeys_[*at];
  subkeys_.push_back(std::make_unique<RegNode>(std::string(child)));
  // Has to follow the push_back, because the index reads the new name through its position.
  Indexed(subkey_slots_, subkeys_.size(),
          [this](std::size_t p) -> std::string_view { return subkeys_[p]->name_; });
  return *subkeys_.back();
}

void RegNode::Set(std::string_view value_name, std::string data, bool is_number) {
  if (const auto at = ValuePosition(value_name)) {
    // The name and position stay as they were, so the index needs no change.
    values_[*at].data = std::move(data);
    values_[*at].is_number = is_number;
    return;
  }
  values_.push_back({std::string(value_name), std::move(data), is_number});
  Indexed(value_slots_, values_.size(),
          [this](std::size_t p) -> std::string_view { return values_[p].name; });
}

std::unique_ptr<RegNode> CloneTree(const RegNode& node) {
  auto copy = std::make_unique<RegNode>(node.name());
  std::vector<std::pair<const RegNode*, RegNode*>> pending{{&node, copy.get()}};
  while (!pending.empty()) {
    // Copied out of the list, not referenced, since the entry is popped before it is used.
    const auto [from, to] = pending.back();
    pending.pop_back();
    for (const RegValue& v : from->values()) to->Set(v.name, v.data, v.is_number);
    for (std::size_t i = 0; i < from->SubkeyCount(); ++i) {
      // Children are created in source order before any is visited, so the copy keeps their order
      // although the list is worked from its end.
      pending.emplace_back(&from->Subkey(i), &to->Ensure(from->Subkey(i).name()));
    }
  }
  return copy;
}

std::optional<std::string> RegKey::SubkeyName(std::size_t index) const {
  if (index >= node_->SubkeyCount()) return std::nullopt;
  return node_->Subkey(index).name();
}

std::optional<RegKey> RegKey::OpenSubkey(std::string_view path) const {
  const RegNode* node = node_;
  // An empty path has no parts and opens this same key.
  for (const auto part : SplitKeyPath(path)) {
    node = node->Child(part);
    if (node == nullptr) return std::nullopt;
  }
  // The new key shares the root, which keeps alive the tree that its plain node pointer leads
  // into.
  return RegKey(root_, node);
}

std::optional<RegValue> RegKey::ValueAt(std::size_t index) const {
  if (index >= node_->values().size()) return std::nullopt;
  return node_->values()[index];
}

std::optional<std::string> RegKey::Value(std::string_view value_name) const {
  if (const RegValue* v = node_->Value(value_name)) return v->data;
  return std::nullopt;
}

std::shared_ptr<const RegNode> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!root_) {
    std::string problem;
    // Built with the lock held, so threads that arrive together wait for one build. Build must not
    // call Open or Problem on the same registry, as the mutex is not recursive.
    std::shared_ptr<const RegNode> built(Build(problem));
    root_ = built ? std::move(built) : std::make_shared<const RegNode>();
    problem_ = std::move(problem);
  }
  return root_;
}

std::optional<RegKey> Registry::Open(std::string_view path) const {
  std::shared_ptr<const RegNode> root = Snapshot();
  return RegKey(root, root.get()).OpenSubkey(path);
}

void Registry::Refresh() {
  std::string problem;
  // Built before the lock is taken, so readers go on with the old snapshot while the source is
  // read. Tree and problem are then replaced together.
  std::shared_ptr<const RegNode> fresh(Build(problem));
  if (!fresh) fresh = std::make_shared<RegNode>();
  std::lock_guard lock(mu_);
  root_ = std::move(fresh);
  problem_ = std::move(problem);
}

std::string Registry::Problem() const {
  // Makes sure a first build has set the problem. It releases the mutex on return, so the lock
  // below does not wait on itself.
  Snapshot();
  std::lock_guard lock(mu_);
  return problem_;
}

MemoryRegistry::MemoryRegistry(std::unique_ptr<RegNode> root) : source_(std::move(root)) {}

void MemoryRegistry::Set(std::unique_ptr<RegNode> root) {
  source_ = std::move(root);
  Refresh();
}

std::unique_ptr<RegNode> MemoryRegistry::Build(std::string&) const {
  // Hands out a copy because the source has to remain for the next Refresh.
  return source_ ? CloneTree(*source_) : std::make_unique<RegNode>();
}

std::string ReadSourceFile(const std::string& path, std::size_t limit, bool follow_link,
                           std::string& text) {
  text.clear();
  // Without O_NONBLOCK the open of a FIFO would wait for a writer that may never come;
  // what it is, fstat says next.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return ErrnoWords(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::strerror(errno);
  // Asked of the open descriptor, so the answer is about the file that will be read even if the
  // path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return KindWords(st.st_mode);
  const std::string too_large = "it is larger than " + Size(limit);
  if (st.st_size > static_cast<off_t>(limit)) return too_large;
  // The size is only a hint (a sysfs attribute says 4096 whatever it holds; a file may
  // grow meanwhile): the reading itself stops one byte past the limit.
  text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[8192];
  for (;;) {
    // With a limit of 10000, a first read of 8192 leaves 1809 to ask for; receiving the 10001st
    // byte proves the file too large. The count cannot reach 0, which would look like the end of
    // the file.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      text.clear();
      return std::strerror(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      text.clear();
      // Clearing alone would keep the memory of a text that is being refused.
      text.shrink_to_fit();
      return too_large;
    }
  }
  return {};
}

}  // namespace qv
