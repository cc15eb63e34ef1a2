/*
 * Builds the JSON text of a manifest, a release record and a signed envelope by appending to one
 * string, with fields in a fixed order, each text value going through append_string and each
 * number formatted straight in.
 */
#include <fmt/format.h>

#include "mg/base/json_writer.hpp"
#include "patchtool.hpp"

namespace mg::patchtool {

using json::append_string;

std::string manifest_json(const patchkit::Manifest& m) {
  std::string out = R"({"version":)";
  append_string(out, m.version);
  // In fmt's format strings "{{" and "}}" stand for literal braces, so this emits the opening of
  // the "chunking" object around three numbers.
  out += fmt::format(R"(,"build":{},"chunking":{{"min":{},"avg":{},"max":{}}},"files":[)", m.build,
                     m.chunking.min, m.chunking.avg, m.chunking.max);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const patchkit::FileEntry& f = m.files[i];
    // Only entries after the first get a leading comma, so an empty list comes out as "[]".
    out += i ? R"(,{"path":)" : R"({"path":)";
    append_string(out, f.path);
    out += fmt::format(R"(,"size":{},"hash":)", f.size);
    append_string(out, f.hash);
    out += R"(,"chunks":[)";
    for (std::size_t j = 0; j < f.chunks.size(); ++j) {
      const patchkit::Chunk& c = f.chunks[j];
      out += j ? R"(,{"h":)" : R"({"h":)";
      append_string(out, c.h);
      // A chunk with n 5 and z 3 appends ,"n":5,"z":3} here, the doubled brace closing the chunk
      // object.
      out += fmt::format(R"(,"n":{},"z":{}}})", c.n, c.z);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string release_json(const patchkit::Release& r) {
  std::string out = R"({"product":)";
  append_string(out, r.product);
  out += R"(,"version":)";
  append_string(out, r.version);
  out += fmt::format(R"(,"build":{},"protocol":{},"manifest":)", r.build, r.protocol);
  append_string(out, r.manifest);
  out += fmt::format(R"(,"manifest_size":{},"launch":)", r.manifest_size);
  append_string(out, r.launch);
  out += fmt::format(R"(,"released":{}}})", r.released);
  return out;
}

std::string signed_json(const patchkit::Signed& s) {
  // The payload goes in as one string value, not a nested object, so the exact text that was
  // signed stays whole beside its signature.
  std::string out = R"({"payload":)";
  append_string(out, s.payload);
  out += R"(,"sig":)";
  append_string(out, s.sig);
  out += "}";
  return out;
}

}  // namespace mg::patchtool
