// Where patch objects come from: a patch server over HTTP(S) or a folder on a local disk.
// fetch_object returns one whole object, retrying every failure with a doubling wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/net/http_client.hpp"

namespace mg::patchkit {

struct HttpSource {
  std::string base;  // patch base URL without trailing "/"
  std::optional<std::string> token;
  std::shared_ptr<net::HttpClient> client;
};

struct LocalSource {
  std::filesystem::path dir;
};

using PatchSource = std::variant<HttpSource, LocalSource>;

// Limits of the patch server client and of the retry loop. The product uses these values; tests
// shorten them.
struct FetchSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{120000};
  std::chrono::milliseconds first_wait{1000};  // doubled after every failed attempt
  int attempts = 5;
};

// An "http://" or "https://" base gives a server source (trailing "/" removed); anything else is
// a local folder, taken unchanged.
Result<PatchSource> patch_source_new(asio::any_io_executor executor, std::string_view base,
                                     std::optional<std::string> token,
                                     const FetchSettings& settings = {});

// The most bytes of a small record ("latest.json") that a fetch takes.
inline constexpr std::uint64_t SMALL_OBJECT_LIMIT = 1 << 20;

// The whole object at `path` ("latest.json", "manifests/….json", "chunks/…/….zst"). An object
// longer than `max_size` bytes fails with `too_long`, by default "{path} is longer than the
// {max_size} bytes expected": a server that sends without end cannot fill the memory. A failure
// after the reply's head has arrived is the HTTP client's error; only one before it reads "cannot
// reach the patch server".
Task<Result<std::string>> fetch_object(const PatchSource& source, std::string path,
                                       const FetchSettings& settings = {},
                                       std::uint64_t max_size = SMALL_OBJECT_LIMIT,
                                       std::optional<Error> too_long = std::nullopt);

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace mg::patchkit
