// mg-embed UI_DIR OUT_CPP OUT_BLOB QUALIFIED_FUNCTION
//
// Compresses every file under UI_DIR into one brotli stream (window 22 bits, the whole file in
// one meta-block), writes the streams one after another to OUT_BLOB, and writes OUT_CPP: the
// blob pulled in by the assembler, the file map with its collision-free slot index, the
// content-security hashes of "/app.js" and "/i18n.js", and QUALIFIED_FUNCTION() returning the
// mg::shell::EmbeddedAssetTable over all of it.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mg/shell/file_map_hash.hpp"

namespace fs = std::filesystem;

namespace {

using mg::shell::file_map_hash;

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "mg-embed: {}\n", message);
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die(fmt::format("cannot read {}", p.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) die("cannot create the brotli encoder");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(plain.size()));
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
  std::size_t avail_in = plain.size();
  const std::uint8_t* next_in = plain.data();
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  // The streaming encoder keeps the declared window even where one-shot compression would fall
  // back to a stream of its own making.
  while (!BrotliEncoderIsFinished(enc)) {
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr) ||
        avail_out == 0) {
      die("brotli encoding failed");
    }
  }
  BrotliEncoderDestroyInstance(enc);
  out.resize(out.size() - avail_out);
  return out;
}

// Reads the stream header and the first meta-block header; fails unless the window is 22 bits
// and that meta-block holds the whole file.
void check_stream(const std::string& key, const std::vector<std::uint8_t>& stream,
                  std::size_t plain_size) {
  std::size_t bit = 0;
  auto read = [&](int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= stream.size()) die(fmt::format("{}: stream too short", key));
      v |= static_cast<std::uint32_t>((stream[bit / 8] >> (bit % 8)) & 1) << i;
    }
    return v;
  };
  if (read(1) != 1 || read(3) != 5) die(fmt::format("{}: window is not 22 bits", key));
  std::uint32_t is_last = read(1);
  if (is_last && read(1)) {
    if (plain_size != 0) die(fmt::format("{}: empty stream for a non-empty file", key));
    return;
  }
  std::uint32_t nibbles = read(2);
  if (nibbles == 3) die(fmt::format("{}: metadata block before the data", key));
  std::uint64_t mlen = read(static_cast<int>(4 * (nibbles + 4))) + 1ULL;
  if (mlen != plain_size) {
    die(fmt::format("{}: first meta-block holds {} of {} bytes", key, mlen, plain_size));
  }
}

std::vector<std::uint8_t> decompress(const std::vector<std::uint8_t>& stream, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t out_size = size;
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    die("brotli round trip failed");
  }
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(plain.data(), plain.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", reinterpret_cast<const char*>(b64));
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Entry {
  std::string key;
  std::size_t offset = 0;
  std::size_t stored = 0;
  std::size_t plain = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: mg-embed UI_DIR OUT_CPP OUT_BLOB QUALIFIED_FUNCTION");
  fs::path ui = argv[1];
  fs::path out_cpp = argv[2];
  fs::path out_blob = argv[3];
  std::string function = argv[4];

  std::map<std::string, fs::path> files;  // by path key, so the output is stable
  if (fs::is_directory(ui)) {
    for (const auto& e : fs::recursive_directory_iterator(ui)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), ui).generic_string();
      files.emplace("/" + rel, e.path());
    }
  }
  if (files.size() >= 0xFFFF) die("too many files");

  std::vector<Entry> entries;
  std::vector<std::uint8_t> blob;
  std::map<std::string, std::string> hashes;
  for (const auto& [key, path] : files) {
    std::vector<std::uint8_t> plain = read_file(path);
    std::vector<std::uint8_t> stream = compress(plain);
    check_stream(key, stream, plain.size());
    if (decompress(stream, plain.size()) != plain) die(fmt::format("{}: round trip differs", key));
    if (key == "/app.js" || key == "/i18n.js") hashes[key] = script_hash(plain);
    entries.push_back({key, blob.size(), stream.size(), plain.size()});
    blob.insert(blob.end(), stream.begin(), stream.end());
  }

  // A seed under which every key has a slot of its own.
  std::size_t buckets = 1;
  while (buckets < entries.size() * 2)
    buckets *= 2;
  std::uint64_t seed = 0;
  std::vector<std::uint16_t> index;
  for (;;) {
    bool found = false;
    for (std::uint64_t s = 0; s < 200000 && !found; ++s) {
      index.assign(buckets, 0);
      found = true;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t slot = file_map_hash(s, entries[i].key) & (buckets - 1);
        if (index[slot] != 0) {
          found = false;
          break;
        }
        index[slot] = static_cast<std::uint16_t>(i + 1);
      }
      if (found) seed = s;
    }
    if (found) break;
    buckets *= 2;
  }

  {
    std::ofstream b(out_blob, std::ios::binary | std::ios::trunc);
    b.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!b) die(fmt::format("cannot write {}", out_blob.string()));
  }

  std::string ns, name = function;
  if (auto p = function.rfind("::"); p != std::string::npos) {
    ns = function.substr(0, p);
    name = function.substr(p + 2);
  }
  std::string sym = "mg_embedded_blob_" + std::to_string(file_map_hash(0, function) & 0xFFFFFFFF);

  std::string asm_path;  // an assembler string inside a C++ string literal
  for (char c : fs::absolute(out_blob).string()) {
    if (c == '"' || c == '\\') asm_path += "\\\\\\";
    asm_path += c;
  }
  std::ostringstream o;
  o << "// Generated by mg-embed from " << ui.generic_string() << "; do not edit.\n";
  o << "#include <cstdint>\n\n#include \"mg/shell/embedded_assets.hpp\"\n\n";
  o << "// " << entries.size() << " files, " << blob.size() << " bytes stored.\n";
  o << "asm(\".section .rodata." << sym << ",\\\"a\\\"\\n\"\n"
    << "    \".p2align 4\\n\"\n"
    << "    \"" << sym << ":\\n\"\n"
    << "    \".incbin \\\"" << asm_path << "\\\"\\n\"\n"
    << "    \".byte 0\\n\"\n"
    << "    \".previous\\n\");\n";
  o << "extern \"C\" const std::uint8_t " << sym << "[];\n\n";
  o << "namespace {\n\n";
  o << "const mg::shell::EmbeddedFile kFiles[] = {\n";
  for (const Entry& e : entries) {
    o << "    {" << cpp_string(e.key) << ", {" << sym << " + " << e.offset << ", " << e.stored
      << "}},  // " << e.plain << " bytes plain\n";
  }
  if (entries.empty()) o << "    {\"\", {}},\n";
  o << "};\n\n";
  o << "const std::uint16_t kIndex[] = {";
  for (std::size_t i = 0; i < index.size(); ++i)
    o << (i % 16 == 0 ? "\n    " : " ") << index[i] << ",";
  o << "\n};\n\n";
  o << "const mg::shell::PolicyHash kGlobalScriptHashes[] = {\n";
  int hash_count = 0;
  for (const char* key : {"/app.js", "/i18n.js"}) {
    if (auto it = hashes.find(key); it != hashes.end()) {
      o << "    {mg::shell::PolicyHash::Kind::script, " << cpp_string(it->second) << "},  // "
        << key << "\n";
      ++hash_count;
    }
  }
  if (hash_count == 0) o << "    {mg::shell::PolicyHash::Kind::script, \"\"},\n";
  o << "};\n\n";
  o << "const mg::shell::PageHashes kPageHashes[] = {{\"/index.html\", {}}};\n\n";
  o << "}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "mg::shell::EmbeddedAssetTable " << name << "() {\n";
  o << "  mg::shell::EmbeddedAssetTable table;\n";
  o << "  table.file_map.files = {kFiles, " << entries.size() << "};\n";
  o << "  table.file_map.index = {kIndex, " << index.size() << "};\n";
  o << "  table.file_map.seed = " << seed << "ULL;\n";
  o << "  table.global_script_hashes = {kGlobalScriptHashes, " << hash_count << "};\n";
  o << "  table.page_hashes = kPageHashes;\n";
  o << "  return table;\n}\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";

  std::ofstream c(out_cpp, std::ios::binary | std::ios::trunc);
  c << o.str();
  if (!c) die(fmt::format("cannot write {}", out_cpp.string()));
  return 0;
}
