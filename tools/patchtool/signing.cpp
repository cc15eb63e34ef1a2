/*
 * Makes and uses Ed25519 keys through OpenSSL. keygen writes a new private key as PEM to the
 * prefix's ".key" file and the base64 of its raw 32-byte public key to the ".pub" file, returning
 * that text. sign reads a PEM private key, turns down any other key type, and returns the base64
 * of the 64-byte signature over the payload. Small deleters let unique_ptr free the OpenSSL and
 * stdio objects on every early return.
 */
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "mg/base/base64.hpp"
#include "patchtool.hpp"

namespace mg::patchtool {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The message of OpenSSL's most recent error, emptying its queue.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  // Clearing the queue keeps errors left over from this call from showing up in a later message.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> keygen(const std::string& prefix) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error::format("cannot make an Ed25519 key: {}", openssl_error());

  std::string key_path = prefix + ".key";
  // O_EXCL makes an existing key file an error rather than overwriting it, and mode 0600 keeps the
  // key readable by its owner only.
  int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::format("cannot create {}: {}", key_path, std::strerror(errno));
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "w"));
  if (!file) {
    ::close(fd);
    return Error::format("cannot write {}: {}", key_path, std::strerror(errno));
  }
  // Flushing here surfaces a failed write, which the deleter's fclose would otherwise swallow.
  if (PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(file.get()) != 0) {
    return Error::format("cannot write {}: {}", key_path, openssl_error());
  }

  std::uint8_t raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw) {
    return Error::format("cannot read the public key: {}", openssl_error());
  }
  std::string pub = base64_encode(std::span<const std::uint8_t>(raw, len));
  std::string pub_path = prefix + ".pub";
  // Unlike the key file, an existing public key file is truncated and overwritten.
  std::ofstream out(pub_path, std::ios::binary | std::ios::trunc);
  out << pub;
  out.close();
  // Checked after close so a failed final flush counts too.
  if (!out) return Error::format("cannot write {}", pub_path);
  return pub;
}

Result<std::string> sign(const std::filesystem::path& key_file, std::string_view payload) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(key_file.c_str(), "r"));
  if (!file) return Error::format("cannot open {}: {}", key_file.string(), std::strerror(errno));
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::format("{} holds no private key: {}", key_file.string(), openssl_error());
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::format("{} is not an Ed25519 key", key_file.string());
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::uint8_t sig[64];
  std::size_t sig_len = sizeof sig;
  // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest and
  // the one-shot EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()) != 1) {
    return Error::format("cannot sign: {}", openssl_error());
  }
  return base64_encode(std::span<const std::uint8_t>(sig, sig_len));
}

}  // namespace mg::patchtool
