// One address in front of a fake site and a fake realm gateway, as the real game site serves its
// API, its patch files and its realm gateway under one base URL. Each connection goes whole to
// the gateway when its first request's target starts with the gateway prefix, else to the site.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mg::test {

class SiteFront {
 public:
  SiteFront(std::uint16_t site_port, std::uint16_t gateway_port,
            std::string gateway_prefix = "/play/");
  ~SiteFront();
  SiteFront(const SiteFront&) = delete;
  SiteFront& operator=(const SiteFront&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mg::test
