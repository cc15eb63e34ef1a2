// On a folder that ignores letter case (an exFAT or NTFS game drive, a casefolded folder) two
// paths of a release can name one file: whichever is written last wins, and stamping both would
// trust the other as right. Hard links and linked folders do the same on any file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "mg/base/error.hpp"

namespace mg::patchkit::apply {

// The files met so far by device and inode, each with the first path it was met under.
class OneFileEach {
 public:
  // Fails naming both paths when `st` is a file already met under another path.
  Status add(const struct stat& st, const std::string& path);
  // The same failure, without adding `st`.
  Status check(const struct stat& st, const std::string& path) const;

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) ^
                                        (static_cast<std::uint64_t>(k.dev) << 32));
    }
  };
  std::unordered_map<Key, std::string, KeyHash> seen_;
};

}  // namespace mg::patchkit::apply
