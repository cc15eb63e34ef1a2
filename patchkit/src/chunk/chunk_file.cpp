#include "mg/patchkit/chunk_file.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"

namespace mg::patchkit {
namespace {

// Segments are at least this many of the longest chunk, so that speculation re-cuts a small
// share of each, and otherwise a share of the window that gives every worker a few of them.
constexpr std::size_t kChunksPerSegment = 4;
constexpr std::size_t kSegmentsPerWorker = 2;
// The first spans of a guess are often thrown away at the join, so they are hashed only then,
// once they are known to be true.
constexpr std::size_t kUnhashedGuesses = 2;

std::size_t default_segment_len(std::size_t window_len, const Chunking& c) {
  const std::size_t longest = std::max<std::size_t>(c.min, c.max) + 1;
  const std::size_t workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t share = window_len / (kSegmentsPerWorker * std::max<std::size_t>(workers, 1));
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

// Appends to `spans` the true spans from `begin`, a true cut point, up to and including the
// first that reaches `end`; they may read up to one chunk past `end`, never before `begin`.
void cut_window(std::span<const std::uint8_t> data, const FastCdc& cutter, std::size_t begin,
                std::size_t end, std::size_t segment_len, std::vector<ChunkSpan>& spans) {
  const std::size_t segments = std::max<std::size_t>((end - begin) / segment_len, 1);
  const std::size_t first = spans.size();
  if (segments == 1) {
    for (ChunkSpan& s : cut_from(data, cutter, begin, end, 0))
      spans.push_back(std::move(s));
    return;
  }
  // The last segment takes the remainder: segment j is [begin + j * len, begin + (j + 1) * len)
  // but the last ends at `end`.
  auto segment_start = [&](std::size_t j) { return j < segments ? begin + j * segment_len : end; };

  // Where a cut lands depends only on where its chunk starts. Each segment is cut as if a chunk
  // started at its first byte; once that guess meets a true cut point, it is the true cut from
  // there on.
  std::vector<std::vector<ChunkSpan>> guesses(segments);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, segments, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t j = range.begin(); j != range.end(); ++j)
                        guesses[j] = cut_from(data, cutter, segment_start(j), segment_start(j + 1),
                                              j == 0 ? 0 : kUnhashedGuesses);
                    });

  // Join in file order: from the true cut point `at`, take a segment's guesses once they meet
  // it, and cut for real (without hashing yet) until they do. Segment 0's guess is the truth.
  std::size_t at = begin;
  std::size_t j = 0;
  while (at < end) {
    while (segment_start(j + 1) <= at)
      ++j;
    std::vector<ChunkSpan>& guess = guesses[j];
    auto it = std::lower_bound(guess.begin(), guess.end(), at,
                               [](const ChunkSpan& s, std::size_t o) { return s.offset < o; });
    if (it != guess.end() && it->offset == at) {
      for (; it != guess.end(); ++it)
        spans.push_back(std::move(*it));
      at = spans.back().offset + spans.back().length;
      continue;
    }
    const std::size_t length = cutter.cut(data.subspan(at));
    spans.push_back({{}, at, length});
    at += length;
  }

  // The spans cut during the join, and the first of each guess, still need their hashes; every
  // hash text is 64 characters.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(first, spans.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (spans[i].hash.empty())
                          spans[i].hash = hash_chunk_span(data, spans[i].offset, spans[i].length);
                      }
                    });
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
  segment_len = std::max<std::size_t>(segment_len, 1);
  window_len = std::max<std::size_t>(window_len, 1);
  std::vector<ChunkSpan> spans;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t end = data.size() - at <= window_len ? data.size() : at + window_len;
    cut_window(data, cutter, at, end, segment_len, spans);
    at = spans.back().offset + spans.back().length;
    if (done_before) done_before(at);
  }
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
