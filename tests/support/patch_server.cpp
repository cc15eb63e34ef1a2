/*
 * Serves the files of a release folder through a FakeSite's catch-all handler and turns chosen
 * replies into faults. Each request under "/patch/" goes to Impl::answer. Under the shared mutex
 * it numbers the request for its object, copies the root and picks a fault: the explicit one for
 * that path first, else a seeded random one. It then reads the file without the lock, applies the
 * fault and adds the bytes the reply will write to the counts. Setters and count readers take the
 * same mutex, so tests may change faults and roots while clients download.
 */
#include "support/patch_server.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "patchtool.hpp"

namespace mg::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/patch/";

// splitmix64: enough to spread (seed, object, request number) over 64 bits.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Folds the seed, each byte of the text and the request number through mix in turn, so the same
// three inputs give the same hash on every run, while one changed byte or number changes it.
std::uint64_t mix(std::uint64_t seed, std::string_view text, std::uint64_t n) {
  std::uint64_t h = mix(seed);
  for (char c : text)
    h = mix(h ^ static_cast<unsigned char>(c));
  return mix(h ^ n);
}

// Only plain relative paths name objects: a request cannot reach outside the served folder.
std::optional<fs::path> object_file(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  fs::path p(rel);
  if (p.is_absolute()) return std::nullopt;
  // Each component is checked, so "chunks/../latest.json" is refused as well as "../x"; a trailing
  // "/" yields an empty last component and is refused too.
  for (const auto& part : p)
    if (part.empty() || part == ".." || part == ".") return std::nullopt;
  return root / p;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that opened but failed while being read counts as missing, so the request gets a 404
  // rather than a partial body.
  if (in.bad()) return std::nullopt;
  return data;
}

// The settings of random_faults: a kind is picked from kinds by hash, and only objects whose path
// relative to the patch base starts with prefix are considered.
struct RandomFaults {
  std::uint64_t seed = 0;
  double rate = 0;
  std::vector<PatchFault> kinds;
  std::string prefix;
};

}  // namespace

// faults and random are what tests configured; counts, keyed by object path, holds both what
// served() reports and the per-object request numbers that fault_for compares with times.
struct PatchServer::Impl {
  mutable std::mutex m;
  fs::path root;
  std::map<std::string, PatchFault, std::less<>> faults;
  std::optional<RandomFaults> random;
  std::map<std::string, Served, std::less<>> counts;

  // The fault for request number `n` (from 1) of `rel`, if any.
  std::optional<PatchFault> fault_for(const std::string& rel, std::size_t n) const {
    // An explicit fault for the path wins over random ones even after its times are used up: with
    // times = 2, requests 1 and 2 get the fault, and request 3 is served intact and never drawn at
    // random.
    if (auto it = faults.find(rel); it != faults.end()) {
      if (n <= it->second.times) return it->second;
      return std::nullopt;
    }
    if (!random || random->kinds.empty() || !rel.starts_with(random->prefix)) return std::nullopt;
    std::uint64_t h = mix(random->seed, rel, n);
    // The top 53 bits as a fraction in [0, 1).
    double draw = static_cast<double>(h >> 11) * 0x1.0p-53;
    // With rate 0.1 a request is hit when its draw falls below 0.1; the kind comes from a second
    // hash of h, and that kind's own times still applies, so a kind with times = 1 can only hit an
    // object's first request.
    if (draw >= random->rate) return std::nullopt;
    const PatchFault& f = random->kinds[mix(h) % random->kinds.size()];
    if (n > f.times) return std::nullopt;
    return f;
  }

  FakeReply answer(const FakeRequest& req) {
    // The catch-all hands over only paths starting with the prefix, so substr is in range; rel is
    // then the path relative to the patch base, e.g. "chunks/x".
    std::string rel = req.path.substr(kPrefix.size());
    std::size_t n = 0;
    fs::path dir;
    std::optional<PatchFault> fault;
    {
      // The number is taken and the root and fault are copied under the lock, then the file is
      // read without it, so a slow read does not block other requests, and a set_root during the
      // read does not affect this reply.
      std::lock_guard lock(m);
      n = ++counts[rel].requests;
      dir = root;
      fault = fault_for(rel, n);
    }

    FakeReply reply;
    std::optional<std::string> body;
    // Only GET reads the object; any other method, a refused path or a missing file gives a 404
    // that is still counted as a request.
    if (req.method == "GET")
      if (auto file = object_file(dir, rel)) body = read_file(*file);
    if (!body) {
      reply.status = 404;
    } else {
      reply.body = std::move(*body);
      reply.headers.emplace_back("Content-Type", "application/octet-stream");
    }
    // Faults hit only replies that would have carried the object, so a 404 stays a 404.
    if (fault && reply.status == 200) apply(*fault, rel, n, reply);

    // The byte count is what the reply is set to write, computed before the site writes anything:
    // 0 when it closes unanswered, at most truncate_at when cut short, and one copy of the body
    // for an endless reply.
    std::uint64_t sent = reply.close_without_answer ? 0 : reply.body.size();
    if (reply.truncate_at) sent = std::min<std::uint64_t>(sent, *reply.truncate_at);
    std::lock_guard lock(m);
    counts[rel].bytes += sent;
    return reply;
  }

  void apply(const PatchFault& fault, const std::string& rel, std::size_t n, FakeReply& reply) {
    using Kind = PatchFault::Kind;
    std::string& body = reply.body;
    switch (fault.kind) {
      case Kind::status:
        reply.status = fault.status;
        body.clear();
        break;
      case Kind::close_before_head:
        reply.close_without_answer = true;
        break;
      case Kind::close_before_body:
        // The head still announces the full length, so a client gets the head and then a close
        // before any body byte.
        reply.truncate_at = 0;
        break;
      case Kind::close_in_body:
        // An odd length rounds down: a 5-byte object sends 2 bytes, and a 1-byte object sends
        // none.
        reply.truncate_at = body.size() / 2;
        break;
      case Kind::truncated:
        // Unlike close_in_body, the body itself shrinks, so Content-Length matches it and the
        // reply looks complete.
        body.resize(body.size() / 2);
        break;
      case Kind::slow:
        reply.body_delay = fault.delay;
        break;
      case Kind::endless:
        reply.endless = true;
        break;
      case Kind::held:
        // Shares the test's gate, so opening it lets go every reply held for this fault.
        reply.gate = fault.gate;
        break;
      case Kind::corrupt:
        if (!body.empty()) {
          // One to three neighbouring bytes, each with its top bit flipped, so the body always
          // differs from the object.
          std::uint64_t h = mix(0x636f7272757074ull, rel, n);
          // flips never exceeds the size and indices wrap at the end, so no byte is flipped twice:
          // a 2-byte body with at = 1 and flips = 2 flips bytes 1 and 0.
          std::size_t flips = std::min<std::size_t>(1 + h % 3, body.size());
          std::size_t at = mix(h) % body.size();
          for (std::size_t i = 0; i < flips; ++i)
            body[(at + i) % body.size()] ^= static_cast<char>(0x80);
        }
        break;
    }
  }
};

PatchServer::PatchServer(fs::path root, unsigned threads)
    : impl_(std::make_shared<Impl>()), site_(std::make_unique<FakeSite>(threads)) {
  impl_->root = std::move(root);
  // The lambda holds its own share of Impl, so handlers on site threads keep it alive whatever
  // order the members are destroyed in; requests outside "/patch/" get a 404 and are not counted,
  // and routes set through site() come before this catch-all.
  site_->catch_all([impl = impl_](const FakeRequest& req) -> FakeReply {
    if (!req.path.starts_with(kPrefix)) return FakeReply{.status = 404, .body = "not found"};
    return impl->answer(req);
  });
}

PatchServer::~PatchServer() = default;

std::string PatchServer::base() const {
  return site_->url() + "/patch";
}

FakeSite& PatchServer::site() {
  return *site_;
}

// Counts and faults are kept, so request numbers carry on across releases.
void PatchServer::set_root(fs::path root) {
  std::lock_guard lock(impl_->m);
  impl_->root = std::move(root);
}

void PatchServer::fault(std::string path, PatchFault fault) {
  std::lock_guard lock(impl_->m);
  impl_->faults[std::move(path)] = fault;
}

void PatchServer::random_faults(std::uint64_t seed, double rate, std::vector<PatchFault> kinds,
                                std::string prefix) {
  std::lock_guard lock(impl_->m);
  impl_->random = RandomFaults{seed, rate, std::move(kinds), std::move(prefix)};
}

void PatchServer::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->faults.clear();
  impl_->random.reset();
}

Served PatchServer::served(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? Served{} : it->second;
}

std::map<std::string, Served> PatchServer::served() const {
  std::lock_guard lock(impl_->m);
  return {impl_->counts.begin(), impl_->counts.end()};
}

Served PatchServer::total() const {
  std::lock_guard lock(impl_->m);
  Served t;
  for (const auto& [path, s] : impl_->counts) {
    t.requests += s.requests;
    t.bytes += s.bytes;
  }
  return t;
}

// Also restarts the per-object request numbers, so faults limited by times hit again from the next
// request.
void PatchServer::reset_counts() {
  std::lock_guard lock(impl_->m);
  impl_->counts.clear();
}

void write_tree(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::path p = dir / path;
    // create_directories does nothing when the folders exist and throws when it cannot create
    // them; the stream check below throws for a failed open or write.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
}

std::map<std::string, std::string> read_tree(const fs::path& dir,
                                             const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = it->path().lexically_relative(dir);
    // Only top-level folders are matched against skip, by their relative name, and they are not
    // entered; a deeper folder with a skipped name is still read.
    if (it.depth() == 0 && it->is_directory() &&
        std::find(skip.begin(), skip.end(), rel.string()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // A file that cannot be read maps to the text "<unreadable>" instead of stopping the walk;
    // keys use "/" on every platform.
    out[rel.generic_string()] = read_file(it->path()).value_or("<unreadable>");
  }
  return out;
}

TestPublisher::TestPublisher() {
  std::string tmpl = (fs::temp_directory_path() / "mg-releases-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the name of the created
  // folder.
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = tmpl;
  // keygen gets dir_/release as its base; publish and public_key_file then use release.key and
  // release.pub in the same folder, and the returned text is kept as the public key.
  Result<std::string> pub = patchtool::keygen((dir_ / "release").string());
  if (!pub) throw std::runtime_error("keygen: " + pub.error().full());
  public_key_ = std::move(*pub);
}

TestPublisher::~TestPublisher() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path TestPublisher::public_key_file() const {
  return dir_ / "release.pub";
}

Result<PublishedRelease> TestPublisher::publish(const fs::path& tree, const std::string& name,
                                                const std::string& version, std::uint64_t build,
                                                patchkit::Chunking chunking,
                                                const std::string& launch) {
  patchtool::PublishOptions o;
  o.key = dir_ / "release.key";
  o.version = version;
  o.build = build;
  o.launch = launch;
  o.chunking = chunking;
  o.source = tree;
  o.out = dir_ / name;
  // TRY returns the publisher's error to the caller; on success, the release folder, the manifest
  // hash text and the stored byte count are passed back.
  patchtool::PublishSummary s = TRY(patchtool::publish(o));
  return PublishedRelease{o.out, s.manifest, s.stored_bytes};
}

}  // namespace mg::test
