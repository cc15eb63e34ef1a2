// The BLAKE3 tree: chunks and parent nodes, the lazily merged stack of subtree chaining values,
// and the wide subtree compression that keeps every SIMD lane (and every oneTBB worker) busy.
#include "mg/patchkit/blake3.hpp"

#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunk/blake3_impl.hpp"

namespace mg::patchkit {
namespace {

using namespace blake3_detail;

// Below this a subtree is hashed on the current thread: a task would cost more than it saves.
constexpr std::size_t kParallelMinLen = 128 * 1024;

std::size_t round_down_pow2(std::uint64_t x) {
  return std::bit_floor(x);
}

// Hashes one chunk's worth (or less) of bytes starting at chunk `counter` into its chaining
// value; the chunk is never the root here.
void chunk_cv(const Backend& be, const std::uint8_t* input, std::size_t len, std::uint64_t counter,
              std::uint8_t out[kOutLen]) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  std::uint8_t flags = kChunkStart;
  // Every block but the last is whole; the last (possibly partial, possibly empty) ends the chunk.
  while (len > kBlockLen) {
    be.compress(cv, input, kBlockLen, counter, flags);
    input += kBlockLen;
    len -= kBlockLen;
    flags = 0;
  }
  std::uint8_t block[kBlockLen] = {};
  std::memcpy(block, input, len);
  be.compress(cv, block, static_cast<std::uint8_t>(len), counter, flags | kChunkEnd);
  for (int i = 0; i < 8; ++i)
    store32(out + 4 * i, cv[i]);
}

// Whole chunks through hash_many, then a trailing partial chunk; returns the number of CVs.
std::size_t compress_chunks(const Backend& be, const std::uint8_t* input, std::size_t len,
                            std::uint64_t counter, std::uint8_t* out) {
  const std::uint8_t* chunks[kMaxSimdDegree];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (len - pos >= kChunkLen) {
    chunks[n++] = input + pos;
    pos += kChunkLen;
  }
  be.hash_many(chunks, n, kChunkLen / kBlockLen, kIv, counter, true, 0, kChunkStart, kChunkEnd,
               out);
  if (len > pos) {
    chunk_cv(be, input + pos, len - pos, counter + n, out + n * kOutLen);
    return n + 1;
  }
  return n;
}

// One layer of parent nodes over `num_cvs` chaining values; an odd last one is passed up as is.
std::size_t compress_parents(const Backend& be, const std::uint8_t* cvs, std::size_t num_cvs,
                             std::uint8_t* out) {
  const std::uint8_t* parents[kMaxSimdDegree];
  std::size_t done = 0;
  const std::size_t pairs = num_cvs / 2;
  while (done < pairs) {
    std::size_t n = std::min(pairs - done, kMaxSimdDegree);
    for (std::size_t i = 0; i < n; ++i)
      parents[i] = cvs + 2 * (done + i) * kOutLen;
    be.hash_many(parents, n, 1, kIv, 0, false, kParent, 0, 0, out + done * kOutLen);
    done += n;
  }
  if (num_cvs > 2 * pairs) {
    std::memcpy(out + pairs * kOutLen, cvs + 2 * pairs * kOutLen, kOutLen);
    return pairs + 1;
  }
  return pairs;
}

// The largest power-of-two number of whole chunks that still leaves at least one byte on the
// right. `len` is more than one chunk.
std::size_t left_subtree_len(std::size_t len) {
  std::size_t full_chunks = (len - 1) / kChunkLen;
  return round_down_pow2(full_chunks) * kChunkLen;
}

// Reduces a subtree (starting at chunk `counter`, more than one chunk unless it is the whole
// input of compress_subtree) to at most simd_degree (and at least two, for inputs of more than
// one chunk) chaining values of its top layers. The children are compressed in SIMD batches;
// with `parallel` the two halves of a large subtree run as oneTBB tasks.
std::size_t compress_subtree_wide(const Backend& be, const std::uint8_t* input, std::size_t len,
                                  std::uint64_t counter, std::uint8_t* out, bool parallel) {
  if (len <= be.simd_degree * kChunkLen) return compress_chunks(be, input, len, counter, out);

  std::size_t left_len = left_subtree_len(len);
  std::size_t right_len = len - left_len;
  std::uint64_t right_counter = counter + left_len / kChunkLen;

  // A degree-1 backend still returns two CVs, so the stack push below always gets a pair.
  std::size_t degree = be.simd_degree;
  if (left_len > kChunkLen && degree == 1) degree = 2;
  std::uint8_t cvs[2 * kMaxSimdDegree * kOutLen];
  std::uint8_t* right_cvs = cvs + degree * kOutLen;

  std::size_t left_n = 0;
  std::size_t right_n = 0;
  if (parallel && len >= kParallelMinLen) {
    tbb::parallel_invoke(
        [&] { left_n = compress_subtree_wide(be, input, left_len, counter, cvs, true); },
        [&] {
          right_n = compress_subtree_wide(be, input + left_len, right_len, right_counter, right_cvs,
                                          true);
        });
  } else {
    left_n = compress_subtree_wide(be, input, left_len, counter, cvs, false);
    right_n =
        compress_subtree_wide(be, input + left_len, right_len, right_counter, right_cvs, false);
  }

  // Degree 1: the left and right CVs are the pair itself; merging them would make the root.
  if (left_n == 1) {
    std::memcpy(out, cvs, 2 * kOutLen);
    return 2;
  }
  // The left side is full (a power of two of chunks, at least `degree`), so its CVs lie
  // contiguously before the right side's.
  return compress_parents(be, cvs, left_n + right_n, out);
}

// Reduces a subtree of more than one chunk to the chaining values of its two children.
void compress_subtree_to_pair(const Backend& be, const std::uint8_t* input, std::size_t len,
                              std::uint64_t counter, std::uint8_t out[2 * kOutLen], bool parallel) {
  std::uint8_t cvs[2 * kMaxSimdDegree * kOutLen];
  std::size_t n = compress_subtree_wide(be, input, len, counter, cvs, parallel);
  std::uint8_t next[kMaxSimdDegree * kOutLen];
  while (n > 2) {
    n = compress_parents(be, cvs, n, next);
    std::memcpy(cvs, next, n * kOutLen);
  }
  std::memcpy(out, cvs, 2 * kOutLen);
}

// The output of the tree's last node, kept uncompressed until we know whether it is the root.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(const Backend& be, std::uint8_t out[kOutLen]) const {
    std::uint32_t c[8];
    std::memcpy(c, cv, sizeof c);
    be.compress(c, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i)
      store32(out + 4 * i, c[i]);
  }
  Digest root(const Backend& be) const {
    Digest d;
    std::uint32_t c[8];
    std::memcpy(c, cv, sizeof c);
    // The 32-byte digest is the first output block's first half: output counter 0.
    be.compress(c, block, block_len, 0, flags | kRoot);
    for (int i = 0; i < 8; ++i)
      store32(d.data() + 4 * i, c[i]);
    return d;
  }
};

Output parent_output(const std::uint8_t block[kBlockLen]) {
  Output o;
  std::memcpy(o.cv, kIv, sizeof o.cv);
  std::memcpy(o.block, block, kBlockLen);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

}  // namespace

Blake3Hasher::Blake3Hasher() {
  chunk_reset();
}

void Blake3Hasher::chunk_reset() {
  std::memcpy(chunk_cv_.data(), kIv, sizeof kIv);
  buf_len_ = 0;
  blocks_compressed_ = 0;
}

void Blake3Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  const Backend& be = backend();
  auto start_flag = [&] { return blocks_compressed_ == 0 ? kChunkStart : 0; };
  if (buf_len_ > 0) {
    std::size_t take = std::min(kBlockLen - buf_len_, len);
    std::memcpy(buf_.data() + buf_len_, data, take);
    buf_len_ += static_cast<std::uint8_t>(take);
    data += take;
    len -= take;
    // A full buffer is compressed only once more input shows it is not the chunk's last block.
    if (len == 0) return;
    be.compress(chunk_cv_.data(), buf_.data(), kBlockLen, chunk_counter_, start_flag());
    blocks_compressed_ += 1;
    buf_len_ = 0;
  }
  while (len > kBlockLen) {
    be.compress(chunk_cv_.data(), data, kBlockLen, chunk_counter_, start_flag());
    blocks_compressed_ += 1;
    data += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(buf_.data(), data, len);
  buf_len_ = static_cast<std::uint8_t>(len);
}

void Blake3Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  // A subtree of 2^k chunks is complete exactly when bit k of the chunk count is set, so the
  // stack holds one CV per set bit once every complete pair has been merged.
  const Backend& be = backend();
  std::size_t target = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > target) {
    std::uint8_t* pair = cv_stack_.data() + (cv_stack_len_ - 2) * kOutLen;
    parent_output(pair).chaining_value(be, pair);
    cv_stack_len_ -= 1;
  }
}

void Blake3Hasher::push_cv(const std::uint8_t* cv, std::uint64_t chunk_counter) {
  // Merging before the push, never after, keeps the last subtree unmerged until finalize()
  // knows whether it is the root.
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_.data() + cv_stack_len_ * kOutLen, cv, kOutLen);
  cv_stack_len_ += 1;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  update_impl(data, false);
}

void Blake3Hasher::update(std::string_view data) {
  update_impl({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, false);
}

void Blake3Hasher::update_parallel(std::span<const std::uint8_t> data) {
  update_impl(data, true);
}

Result<std::uint64_t> Blake3Hasher::update_parallel_reads(
    std::uint64_t size, std::size_t window,
    const std::function<Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read) {
  // One buffer per thread, kept: a file costs no allocation and no page faults once a worker has
  // read its first window.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  thread_local std::size_t buffer_len = 0;
  auto own_buffer = [&]() -> std::span<std::uint8_t> {
    if (buffer_len < window) {
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(window);
      buffer_len = window;
    }
    return {buffer.get(), window};
  };

  const Backend& be = backend();
  const std::uint64_t window_chunks = window / kChunkLen;
  // Whole windows before the last are complete subtrees (the hasher starts at chunk 0); the last
  // one always goes through update_impl(), which keeps back what may be the root.
  const std::uint64_t whole = size > 0 ? (size - 1) / window : 0;
  std::mutex failed_m;
  std::optional<Error> failed;  // under failed_m
  bool short_read = false;      // under failed_m
  if (whole > 0) {
    struct Pair {
      bool ok = false;
      std::uint8_t cvs[2 * kOutLen];
    };
    // Enough windows in flight that every worker has one while the oldest is still being read.
    const std::size_t tokens =
        2 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::vector<Pair> pairs(tokens);
    std::uint64_t next = 0;
    std::atomic<bool> stopped{false};  // the first and last stages run on different threads
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, std::uint64_t>(tbb::filter_mode::serial_in_order,
                                                      [&](tbb::flow_control& fc) -> std::uint64_t {
                                                        if (next == whole || stopped) fc.stop();
                                                        return next++;
                                                      }) &
                    tbb::make_filter<std::uint64_t, std::uint64_t>(
                        tbb::filter_mode::parallel,
                        [&](std::uint64_t k) {
                          // At most `tokens` consecutive windows are in flight, so slots never
                          // collide.
                          Pair& p = pairs[k % tokens];
                          p.ok = false;
                          std::span<std::uint8_t> into = own_buffer();
                          Result<std::size_t> got = read(k * window, into);
                          if (!got || *got != window) {
                            std::lock_guard lock(failed_m);
                            if (!got && !failed) failed = std::move(got).error();
                            if (got) short_read = true;
                            return k;
                          }
                          compress_subtree_to_pair(be, into.data(), window, k * window_chunks,
                                                   p.cvs, false);
                          p.ok = true;
                          return k;
                        }) &
                    tbb::make_filter<std::uint64_t, void>(
                        tbb::filter_mode::serial_in_order, [&](std::uint64_t k) {
                          const Pair& p = pairs[k % tokens];
                          if (stopped || !p.ok) {
                            stopped = true;
                            return;
                          }
                          push_cv(p.cvs, chunk_counter_);
                          push_cv(p.cvs + kOutLen, chunk_counter_ + window_chunks / 2);
                          chunk_counter_ += window_chunks;
                        }));
    if (failed) return std::move(*failed);
    if (short_read) return chunk_counter_ * kChunkLen;
  }
  const std::uint64_t at = whole * window;
  std::span<std::uint8_t> into = own_buffer().first(static_cast<std::size_t>(size - at));
  std::size_t got = TRY(read(at, into));
  update_impl(into.first(got), false);
  return at + got;
}

void Blake3Hasher::update_impl(std::span<const std::uint8_t> data, bool parallel) {
  const Backend& be = backend();
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  // An empty span may carry a null pointer, which memcpy must never see.
  if (len == 0) return;

  // First finish a chunk already begun.
  if (chunk_len() > 0) {
    std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(in, take);
    in += take;
    len -= take;
    if (len == 0) return;
    Output o;
    std::memcpy(o.cv, chunk_cv_.data(), sizeof o.cv);
    std::memcpy(o.block, buf_.data(), kBlockLen);
    o.block_len = buf_len_;
    o.counter = chunk_counter_;
    o.flags = static_cast<std::uint8_t>((blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd);
    std::uint8_t cv[kOutLen];
    o.chaining_value(be, cv);
    push_cv(cv, chunk_counter_);
    chunk_counter_ += 1;
    chunk_reset();
  }

  // Whole subtrees, as large as both the remaining input and the alignment of the chunk count
  // allow. At least one byte always stays behind for the chunk state, which may be the root.
  while (len > kChunkLen) {
    std::size_t subtree_len = round_down_pow2(len);
    std::uint64_t count_so_far = chunk_counter_ * kChunkLen;
    while (((subtree_len - 1) & count_so_far) != 0)
      subtree_len /= 2;
    std::uint64_t subtree_chunks = subtree_len / kChunkLen;
    if (subtree_len <= kChunkLen) {
      std::uint8_t cv[kOutLen];
      chunk_cv(be, in, subtree_len, chunk_counter_, cv);
      push_cv(cv, chunk_counter_);
    } else {
      std::uint8_t pair[2 * kOutLen];
      compress_subtree_to_pair(be, in, subtree_len, chunk_counter_, pair, parallel);
      push_cv(pair, chunk_counter_);
      push_cv(pair + kOutLen, chunk_counter_ + subtree_chunks / 2);
    }
    chunk_counter_ += subtree_chunks;
    in += subtree_len;
    len -= subtree_len;
  }

  if (len > 0) {
    chunk_update(in, len);
    merge_cv_stack(chunk_counter_);
  }
}

Digest Blake3Hasher::finalize() const {
  const Backend& be = backend();
  auto chunk_output = [&] {
    Output o;
    std::memcpy(o.cv, chunk_cv_.data(), sizeof o.cv);
    std::memcpy(o.block, buf_.data(), kBlockLen);
    std::memset(o.block + buf_len_, 0, kBlockLen - buf_len_);
    o.block_len = buf_len_;
    o.counter = chunk_counter_;
    o.flags = static_cast<std::uint8_t>((blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd);
    return o;
  };
  if (cv_stack_len_ == 0) return chunk_output().root(be);

  // Fold the stack from the right into the last node. With an empty chunk state the last input
  // ended on a subtree boundary and the stack's top two entries are the final pair.
  std::size_t remaining;
  Output o;
  if (chunk_len() > 0) {
    remaining = cv_stack_len_;
    o = chunk_output();
  } else {
    remaining = cv_stack_len_ - 2u;
    o = parent_output(cv_stack_.data() + remaining * kOutLen);
  }
  while (remaining > 0) {
    remaining -= 1;
    std::uint8_t block[kBlockLen];
    std::memcpy(block, cv_stack_.data() + remaining * kOutLen, kOutLen);
    o.chaining_value(be, block + kOutLen);
    o = parent_output(block);
  }
  return o.root(be);
}

namespace {

// Inputs up to this many chunks are hashed by one_shot(); larger ones through the hasher, whose
// subtrees are already wide enough to fill the lanes.
constexpr std::size_t kOneShotMaxChunks = 512;

// A whole input of two to kOneShotMaxChunks chunks: every whole chunk in passes as wide as the
// backend has (not split at power-of-two subtree boundaries, which leaves narrow remainders),
// then the tree one layer at a time, pairing neighbours from the left and passing an odd last
// one up; this builds the same tree as BLAKE3's left-complete split (the larger power of two left).
Digest one_shot(const Backend& be, const std::uint8_t* input, std::size_t len) {
  std::uint8_t layer[kOneShotMaxChunks * kOutLen];
  std::uint8_t upper[kOneShotMaxChunks / 2 * kOutLen];
  const std::uint8_t* chunks[kOneShotMaxChunks];
  std::size_t whole = len / kChunkLen;
  for (std::size_t i = 0; i < whole; ++i)
    chunks[i] = input + i * kChunkLen;
  be.hash_many(chunks, whole, kChunkLen / kBlockLen, kIv, 0, true, 0, kChunkStart, kChunkEnd,
               layer);
  std::size_t n = whole;
  if (len > whole * kChunkLen) {
    chunk_cv(be, input + whole * kChunkLen, len - whole * kChunkLen, whole, layer + n * kOutLen);
    n += 1;
  }
  std::uint8_t* from = layer;
  std::uint8_t* to = upper;
  while (n > 2) {
    n = compress_parents(be, from, n, to);
    std::swap(from, to);
  }
  return parent_output(from).root(be);
}

}  // namespace

Digest blake3(std::span<const std::uint8_t> data) {
  if (data.size() > kChunkLen && data.size() <= kOneShotMaxChunks * kChunkLen)
    return one_shot(backend(), data.data(), data.size());
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

std::string to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    s[2 * i] = kDigits[digest[i] >> 4];
    s[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return s;
}

std::string hash_bytes(std::span<const std::uint8_t> data) {
  return to_hex(blake3(data));
}

std::string hash_bytes(std::string_view data) {
  return hash_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace mg::patchkit
