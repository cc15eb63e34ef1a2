// A patch server for tests: serves a folder written by the release publisher under "/patch/" on a
// FakeSite, breaks chosen objects (or objects picked at random from a seed) in the ways real
// servers and networks break them, and counts every request and byte it serves per object.
//
// Also here: a publisher of small test releases, signed with a key pair made for the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"
#include "support/fake_site.hpp"

namespace mg::test {

struct PatchFault {
  enum class Kind : std::uint8_t {
    status,             // answers `status` with an empty body instead of the object
    close_before_head,  // closes the connection without answering
    close_before_body,  // sends the head announcing the whole object, then closes
    close_in_body,      // sends the head and the first half of the object, then closes
    truncated,          // serves the first half of the object as if it were all of it
    slow,               // waits `delay` between the head and the body
    corrupt,            // serves the object with a few bytes flipped (an empty one unchanged)
    endless,            // sends the object, then more and more bytes, without end or length
    held,               // answers only once `gate` has opened
  };
  Kind kind = Kind::status;
  unsigned status = 503;
  std::chrono::milliseconds delay{200};
  std::shared_ptr<ReplyGate> gate;
  // Only the first `times` requests of an object get the fault; later ones are served intact,
  // so a client that retries gets through.
  std::size_t times = std::numeric_limits<std::size_t>::max();
};

struct Served {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;  // body bytes written, whole or in part, faulty or not
  bool operator==(const Served&) const = default;
};

class PatchServer {
 public:
  // Serves the objects under `root` ("latest.json", "manifests/…", "chunks/…").
  explicit PatchServer(std::filesystem::path root, unsigned threads = 2);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // "http://127.0.0.1:PORT/patch": the patch base to hand to a client.
  std::string base() const;
  FakeSite& site();

  // Serves another folder from now on (a newer release).
  void set_root(std::filesystem::path root);

  // Breaks the object at `path` (relative to the patch base); replaces an earlier fault for it.
  void fault(std::string path, PatchFault fault);
  // Breaks requests for objects whose path starts with `prefix` at random: each request is hit
  // with probability `rate` by one of `kinds`. The choice depends only on the seed, the object and
  // the request's number for that object, so it does not change with the order requests arrive in.
  void random_faults(std::uint64_t seed, double rate, std::vector<PatchFault> kinds,
                     std::string prefix = "chunks/");
  void clear_faults();

  // Counts by object path relative to the patch base; requests outside "/patch/" are not counted.
  Served served(std::string_view path) const;
  std::map<std::string, Served> served() const;
  Served total() const;
  void reset_counts();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<FakeSite> site_;
};

// Writes each (path, content) as a file under `dir`, creating folders.
void write_tree(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);
// Every regular file under `dir` by its relative path with "/", skipping the folders named in
// `skip` at the top level.
std::map<std::string, std::string> read_tree(const std::filesystem::path& dir,
                                             const std::vector<std::string>& skip = {});

struct PublishedRelease {
  std::filesystem::path dir;  // the objects, as a patch server holds them
  std::string manifest;       // hash text of the manifest
  std::uint64_t stored_bytes = 0;
};

// A temporary folder (removed with the object) holding a fresh release key pair, and releases
// published from trees with it.
class TestPublisher {
 public:
  TestPublisher();
  ~TestPublisher();
  TestPublisher(const TestPublisher&) = delete;
  TestPublisher& operator=(const TestPublisher&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The public key as base64 text and the file holding it.
  const std::string& public_key() const { return public_key_; }
  std::filesystem::path public_key_file() const;

  // Publishes the files under `tree` into dir()/`name`. Small chunks by default, so that even a
  // small tree gives many objects.
  Result<PublishedRelease> publish(const std::filesystem::path& tree, const std::string& name,
                                   const std::string& version, std::uint64_t build,
                                   patchkit::Chunking chunking = {256, 1024, 4096},
                                   const std::string& launch = "game.bin");

 private:
  std::filesystem::path dir_;
  std::string public_key_;
};

}  // namespace mg::test
