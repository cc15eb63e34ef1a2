#include "mg/patchkit/chunk_file.hpp"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"

namespace mg::patchkit {
namespace {

// Segments are at least this many of the longest chunk, so that speculation re-cuts a small
// share of each, and otherwise the window's share of one worker (smaller ones re-cut more).
constexpr std::size_t kChunksPerSegment = 4;
// The first spans of a guess are often thrown away at the join, so they are hashed only then,
// once they are known to be true.
constexpr std::size_t kUnhashedGuesses = 2;

std::size_t default_segment_len(std::size_t window_len, const Chunking& c) {
  const std::size_t longest = std::max<std::size_t>(c.min, c.max) + 1;
  const std::size_t workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t share = window_len / std::max<std::size_t>(workers, 1);
  return std::max(kChunksPerSegment * longest, share);
}

// The chain of cuts that would follow from a chunk starting at `from`, up to and including the
// first span that reaches `until` (or the end of the data), each span after the first `unhashed`
// hashed while its bytes are still in the cache.
std::vector<ChunkSpan> cut_from(std::span<const std::uint8_t> data, const FastCdc& cutter,
                                std::size_t from, std::size_t until, std::size_t unhashed) {
  std::vector<ChunkSpan> spans;
  for (std::size_t offset = from; offset < until;) {
    const std::size_t length = cutter.cut(data.subspan(offset));
    spans.push_back(
        {spans.size() < unhashed ? std::string() : hash_chunk_span(data, offset, length), offset,
         length});
    offset += length;
  }
  return spans;
}

}  // namespace

std::string hash_chunk_span(std::span<const std::uint8_t> data, std::uint64_t offset,
                            std::uint64_t length) {
  return hash_bytes(
      data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter, const DoneBefore& done_before) {
  return collect_chunk_spans(data, cutter, default_segment_len(kMappedWindow, cutter.chunking()),
                             kMappedWindow, done_before);
}

std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter, std::size_t segment_len,
                                           std::size_t window_len, const DoneBefore& done_before) {
  const std::size_t size = data.size();
  segment_len = std::max<std::size_t>(segment_len, 1);
  const std::size_t segments = std::max<std::size_t>(size / segment_len, 1);
  if (segments == 1) return cut_from(data, cutter, 0, size, 0);
  // The last segment takes the remainder: segment j is [j * len, (j + 1) * len) but the last
  // ends at the end of the data.
  auto segment_start = [&](std::size_t j) { return j < segments ? j * segment_len : size; };

  // Where a cut lands depends only on where its chunk starts. Each segment is cut as if a chunk
  // started at its first byte; once that guess meets a true cut point, it is the true cut from
  // there on. The segments go through the stages below in file order, at most `in_flight` of
  // them at once; each slot holds a segment's guess, then its true spans.
  const std::size_t in_flight = std::max<std::size_t>(window_len / segment_len, 1);
  std::vector<std::vector<ChunkSpan>> slots(segments);
  std::vector<ChunkSpan> spans;
  std::size_t next = 0;  // the next segment to start
  std::size_t at = 0;    // the true cut point the join has reached
  using tbb::filter_mode;
  tbb::parallel_pipeline(
      in_flight,
      tbb::make_filter<void, std::size_t>(filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next == segments) fc.stop();
                                            return next++;
                                          }) &
          // The guess, hashed while its bytes are in the cache (segment 0's is the truth).
          tbb::make_filter<std::size_t, std::size_t>(
              filter_mode::parallel,
              [&](std::size_t j) {
                slots[j] = cut_from(data, cutter, segment_start(j), segment_start(j + 1),
                                    j == 0 ? 0 : kUnhashedGuesses);
                return j;
              }) &
          // The join: from the true cut point, take the guess once it meets it, and cut for real
          // (without hashing yet) until it does. A segment that the true spans have already
          // passed gives none.
          tbb::make_filter<std::size_t, std::size_t>(
              filter_mode::serial_in_order,
              [&](std::size_t j) {
                std::vector<ChunkSpan> guess = std::move(slots[j]);
                std::vector<ChunkSpan>& truth = slots[j];
                truth.clear();
                const std::size_t end = segment_start(j + 1);
                while (at < end) {
                  auto it = std::lower_bound(
                      guess.begin(), guess.end(), at,
                      [](const ChunkSpan& s, std::size_t o) { return s.offset < o; });
                  if (it != guess.end() && it->offset == at) {
                    truth.insert(truth.end(), std::make_move_iterator(it),
                                 std::make_move_iterator(guess.end()));
                    at = truth.back().offset + truth.back().length;
                    break;
                  }
                  const std::size_t length = cutter.cut(data.subspan(at));
                  truth.push_back({{}, at, length});
                  at += length;
                }
                return j;
              }) &
          // The spans cut during the join and the first of the guess still need their hashes.
          tbb::make_filter<std::size_t, std::size_t>(filter_mode::parallel,
                                                     [&](std::size_t j) {
                                                       for (ChunkSpan& s : slots[j]) {
                                                         if (s.hash.empty())
                                                           s.hash = hash_chunk_span(data, s.offset,
                                                                                    s.length);
                                                       }
                                                       return j;
                                                     }) &
          // Every segment before the next one is done, and the next reads nothing before its
          // start.
          tbb::make_filter<std::size_t, void>(filter_mode::serial_in_order, [&](std::size_t j) {
            spans.insert(spans.end(), std::make_move_iterator(slots[j].begin()),
                         std::make_move_iterator(slots[j].end()));
            std::vector<ChunkSpan>().swap(slots[j]);
            if (done_before) done_before(segment_start(j + 1));
          }));
  return spans;
}

Result<std::vector<ChunkSpan>> chunk_file(const std::filesystem::path& path,
                                          const Chunking& chunking) {
  std::optional<MappedFile> mapped = TRY(open_mapped(path));
  if (!mapped) return std::vector<ChunkSpan>();
  const FastCdc cutter = TRY(FastCdc::create(chunking));
  return collect_chunk_spans(mapped->bytes(), cutter,
                             [&](std::size_t offset) { mapped->drop_pages_before(offset); });
}

}  // namespace mg::patchkit
