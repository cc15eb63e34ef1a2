// The portable compression: plain C++, one block at a time.
#include "chunk/blake3_impl.hpp"

namespace mg::patchkit::blake3_detail {
namespace {

inline std::uint32_t rotr(std::uint32_t w, int c) {
  return (w >> c) | (w << (32 - c));
}

// Mixes state words a, b, c and d with message words x and y in eight steps, each reading the one
// before, so their order cannot change.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(std::uint32_t s[16], const std::uint32_t m[16], int r) {
  const std::uint8_t* sched = kMsgSchedule[r];
  // Columns, then diagonals.
  g(s, 0, 4, 8, 12, m[sched[0]], m[sched[1]]);
  g(s, 1, 5, 9, 13, m[sched[2]], m[sched[3]]);
  g(s, 2, 6, 10, 14, m[sched[4]], m[sched[5]]);
  g(s, 3, 7, 11, 15, m[sched[6]], m[sched[7]]);
  // The diagonal steps run after the column steps and use their results, so each word reaches
  // every other within one round.
  g(s, 0, 5, 10, 15, m[sched[8]], m[sched[9]]);
  g(s, 1, 6, 11, 12, m[sched[10]], m[sched[11]]);
  g(s, 2, 7, 8, 13, m[sched[12]], m[sched[13]]);
  g(s, 3, 4, 9, 14, m[sched[14]], m[sched[15]]);
}

// Runs one input through its blocks in order, carrying the chaining value from block to block.
// With blocks == 1 the only block gets both flags_start and flags_end. With blocks == 0 the key is
// written out unchanged.
void hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8],
              std::uint64_t counter, std::uint8_t flags, std::uint8_t flags_start,
              std::uint8_t flags_end, std::uint8_t out[kOutLen]) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  std::uint8_t block_flags = flags | flags_start;
  while (blocks > 0) {
    if (blocks == 1) block_flags |= flags_end;
    // Every block here is whole, so block_len is always kBlockLen (64).
    compress_portable(cv, input, kBlockLen, counter, block_flags);
    input += kBlockLen;
    blocks -= 1;
    // Only the first block keeps flags_start; later blocks go back to plain flags.
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i)
    store32(out + 4 * i, cv[i]);
}

}  // namespace

void compress_portable(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load32(block + 4 * i);
  // State rows: chaining value (words 0-7), the first four IV words, then the counter split into
  // low and high halves, block length and flags.
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         counter_low(counter),
                         counter_high(counter),
                         block_len,
                         flags};
  for (int r = 0; r < 7; ++r)
    round_fn(s, m, r);
  // Only the first half of the output is kept: each word of the first row pair is XORed with the
  // word eight places on.
  for (int i = 0; i < 8; ++i)
    cv[i] = s[i] ^ s[i + 8];
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  // Input i gets counter + i when increment_counter is set. Its 32-byte chaining value lands at
  // out + 32 * i.
  for (std::size_t i = 0; i < num_inputs; ++i) {
    hash_one(inputs[i], blocks, key, counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 1;
    out += kOutLen;
  }
}

}  // namespace mg::patchkit::blake3_detail
