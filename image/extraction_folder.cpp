#include "image/extraction_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/str_printf.h"

namespace qv {

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ExtractionBase() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return TempFolder();
  std::string folder = runtime;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ExtractionRoot(const std::string& base) {
  return base + StrPrintf("/15a82b0b-4b06-40ce-a9be-46547918955f-%u/",
                          static_cast<unsigned>(geteuid()));
}

std::string EnsurePrivateFolder(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return StrPrintf("cannot be created (%s)", std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return StrPrintf("cannot be examined (%s)", std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != geteuid()) return StrPrintf("belongs to another user (uid %u)", st.st_uid);
  if ((st.st_mode & 077) != 0) {
    return StrPrintf("may be entered by other users (mode %03o)", st.st_mode & 0777);
  }
  return {};
}

std::string StampFolder(const std::string& root, const LocalTime& t) {
  return root + StrPrintf("%04d%02d%02d_%02d%02d%02d/", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
}

bool delete_folder(const std::string& folder) {
  if (folder.empty()) return false;
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlink(dir.c_str()) == 0;  // a link where a folder was

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      delete_folder(path);
    } else if (unlink(path.c_str()) != 0) {
      break;
    }
  }
  return rmdir(dir.c_str()) == 0;
}

std::optional<std::string> EntryPathInside(const std::string& folder, const std::string& name) {
  // A NUL byte would cut the name short where the system sees it: what was checked
  // would not be what is written.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.size() >= 2 && relative[1] == ':') return std::nullopt;  // a drive letter

  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::string part =
        relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty() || relative.back() == '/') return std::nullopt;

  std::string path = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += parts[i];
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;  // never through a link or a file
    } else if (mkdir(path.c_str(), 0700) != 0) {
      return std::nullopt;
    }
    path += '/';
  }
  return path + parts.back();
}

}  // namespace qv
