// patchtool: the developer's tool for making patch server content.
//
//   patchtool hash FILE...                 BLAKE3 of each file, as "<hex>  <file>"
//   patchtool chunk FILE MIN AVG MAX       the file's chunks as a JSON list of offset, length, hash
//   patchtool keygen PREFIX                Ed25519 key pair: PREFIX.key (private), PREFIX.pub
//   patchtool publish --key KEY --version V --build N --launch PATH
//             [--min A --avg B --max C] [--level L] SRC_DIR OUT_DIR
//   patchtool install --key PUBKEY_FILE [--repair] SOURCE INSTALL_DIR
//             installs the latest release of SOURCE (a patch base URL or a folder), printing
//             progress reports as JSON lines, as the launcher passes them on (the first of
//             every phase, each that reaches its total, else at most one per 120 ms)
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/base/file.hpp"
#include "mg/base/json_writer.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/patcher.hpp"
#include "mg/patchkit/progress_throttle.hpp"
#include "patchtool.hpp"

namespace {

using mg::Error;
using mg::Result;
using mg::Status;

constexpr const char* kUsage =
    "usage: patchtool hash FILE...\n"
    "       patchtool chunk FILE MIN AVG MAX\n"
    "       patchtool keygen PREFIX\n"
    "       patchtool publish --key KEY --version V --build N --launch PATH\n"
    "                 [--min A --avg B --max C] [--level L] SRC_DIR OUT_DIR\n"
    "       patchtool install --key PUBKEY_FILE [--repair] SOURCE INSTALL_DIR\n";

template <typename T>
Result<T> number(std::string_view name, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::format("{} must be a number, not \"{}\"", name, text);
  }
  return value;
}

int hash(const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& file : files) {
    Result<std::string> h = mg::patchkit::hash_file(file);
    if (h) {
      std::printf("%s  %s\n", h->c_str(), file.c_str());
    } else {
      std::fprintf(stderr, "patchtool: %s: %s\n", file.c_str(), h.error().full().c_str());
      status = 1;
    }
  }
  return status;
}

Status chunk(const std::vector<std::string>& args) {
  mg::patchkit::Chunking chunking{
      TRY(number<std::uint32_t>("MIN", args[1])),
      TRY(number<std::uint32_t>("AVG", args[2])),
      TRY(number<std::uint32_t>("MAX", args[3])),
  };
  std::vector<mg::patchkit::ChunkSpan> spans = TRY(mg::patchkit::chunk_file(args[0], chunking));
  std::string out = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    out += fmt::format("{}\n  {{\"offset\": {}, \"length\": {}, \"hash\": ", i ? "," : "",
                       spans[i].offset, spans[i].length);
    mg::json::append_string(out, spans[i].hash);
    out += "}";
  }
  out += spans.empty() ? "]\n" : "\n]\n";
  std::fputs(out.c_str(), stdout);
  return {};
}

Status publish(const std::vector<std::string>& args) {
  mg::patchtool::PublishOptions options;
  std::vector<std::string> folders;
  bool have_key = false, have_version = false, have_build = false, have_launch = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      folders.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) return Error::format("{} needs a value", arg);
    const std::string& value = args[++i];
    if (arg == "--key") {
      options.key = value;
      have_key = true;
    } else if (arg == "--version") {
      options.version = value;
      have_version = true;
    } else if (arg == "--build") {
      options.build = TRY(number<std::uint64_t>("--build", value));
      have_build = true;
    } else if (arg == "--launch") {
      options.launch = value;
      have_launch = true;
    } else if (arg == "--min") {
      options.chunking.min = TRY(number<std::uint32_t>("--min", value));
    } else if (arg == "--avg") {
      options.chunking.avg = TRY(number<std::uint32_t>("--avg", value));
    } else if (arg == "--max") {
      options.chunking.max = TRY(number<std::uint32_t>("--max", value));
    } else if (arg == "--level") {
      options.level = TRY(number<int>("--level", value));
    } else {
      return Error::format("unknown option {}", arg);
    }
  }
  if (!have_key || !have_version || !have_build || !have_launch || folders.size() != 2) {
    return Error(kUsage);
  }
  options.source = folders[0];
  options.out = folders[1];
  mg::patchtool::PublishSummary s = TRY(mg::patchtool::publish(options));
  std::printf(
      "published %s build %llu: %llu files, %llu bytes; %llu distinct chunks (%llu new), "
      "%llu bytes stored; manifest %s\n",
      options.version.c_str(), static_cast<unsigned long long>(options.build),
      static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.bytes),
      static_cast<unsigned long long>(s.unique_chunks),
      static_cast<unsigned long long>(s.new_chunks),
      static_cast<unsigned long long>(s.stored_bytes), s.manifest.c_str());
  return {};
}

// Line-buffered so that a parent reading the reports sees each one as it comes.
mg::Task<Status> install_latest(const mg::patchkit::Patcher& patcher, bool repair) {
  auto release = co_await mg::patchkit::latest_release(patcher);
  CO_TRY(release);
  // Reports come from any thread; one line per report that the throttle passes, as the launcher
  // shows them (a line per chunk cost more than the writes of the install itself).
  struct Printer {
    std::mutex m;
    mg::patchkit::ProgressThrottle throttle{mg::patchkit::ProgressThrottle::Clock::now()};
  };
  auto printer = std::make_shared<Printer>();
  auto progress = std::make_shared<const std::function<void(mg::patchkit::Progress)>>(
      [printer](mg::patchkit::Progress p) {
        std::lock_guard lock(printer->m);
        if (!printer->throttle.pass(p, mg::patchkit::ProgressThrottle::Clock::now())) return;
        std::printf("{\"phase\": \"%s\", \"done\": %llu, \"total\": %llu}\n",
                    std::string(mg::patchkit::phase_name(p.phase)).c_str(),
                    static_cast<unsigned long long>(p.done),
                    static_cast<unsigned long long>(p.total));
      });
  co_return co_await mg::patchkit::apply_release(patcher, *release, progress, repair);
}

Status install(const std::vector<std::string>& args) {
  std::string key_file;
  bool repair = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      key_file = args[++i];
    } else if (args[i] == "--repair") {
      repair = true;
    } else if (args[i].starts_with("--")) {
      return Error::format("unknown option {}", args[i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (key_file.empty() || rest.size() != 2) return Error(kUsage);
  std::string key = TRY(mg::read_file(key_file).context(fmt::format("cannot read {}", key_file)));
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
    key.pop_back();

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The launcher's own runtime, loop threads and all: an install here is the launcher's install,
  // and what bench/install times.
  mg::Runtime runtime;
  mg::patchkit::PatchSource source =
      TRY(mg::patchkit::patch_source_new(runtime.executor(), rest[0], std::nullopt));
  mg::patchkit::Patcher patcher = TRY(mg::patchkit::patcher_new(std::move(source), rest[1], key));
  return mg::block_on(runtime.executor(), install_latest(patcher, repair));
}

int report(const Status& status) {
  if (status.ok()) return 0;
  std::fprintf(stderr, "patchtool: %s\n", status.error().full().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  mg::raise_open_file_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string verb = args.front();
  args.erase(args.begin());
  if (verb == "hash" && !args.empty()) return hash(args);
  if (verb == "chunk" && args.size() == 4) return report(chunk(args));
  if (verb == "keygen" && args.size() == 1) {
    Result<std::string> pub = mg::patchtool::keygen(args[0]);
    if (pub) std::printf("%s\n", pub->c_str());
    return report(pub.ok() ? Status() : Status(pub.error()));
  }
  if (verb == "publish") return report(publish(args));
  if (verb == "install") return report(install(args));
  std::fputs(kUsage, stderr);
  return 2;
}
