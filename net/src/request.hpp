// Turning an HttpRequest into the options of a curl transfer.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"
#include "mg/net/http_client.hpp"

namespace mg::net::detail {

// Every failure of a request reads so, with what went wrong as its cause.
Error send_error(std::string_view url, Error why);

bool iequals(std::string_view a, std::string_view b);

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A request checked and made ready for curl; built on any thread, applied on the client's strand.
struct BuiltRequest {
  std::string url;
  std::string method;
  std::string body;  // curl reads it in place
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::optional<std::uint64_t> max_body;  // none: no limit
};

// Checks the caller's headers and builds the header list. Fails with send_error.
Result<BuiltRequest> build_request(HttpRequest request, const HttpOptions& options);

// What a client sets on every transfer besides the request itself.
struct TransferSettings {
  const HttpOptions* options = nullptr;
  std::string ca_file;
  std::string ca_dir;
};

// Sets every option of a transfer on a new or reset easy handle: the request, the client's
// settings, and the callbacks that feed `reader` (handed to them as their user pointer). `id`
// goes into CURLOPT_PRIVATE. The request must outlive the transfer.
CURLcode apply_request(CURL* easy, BuiltRequest& request, const TransferSettings& settings,
                       std::uint64_t id, curl_write_callback on_header, curl_write_callback on_body,
                       void* reader);

}  // namespace mg::net::detail
