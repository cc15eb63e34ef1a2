#include "mg/patchkit/chunk_file.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"

namespace mg::patchkit {
namespace {

// Segments are at least this many of the longest chunk, so that speculation re-cuts a small
// share of each, and at most kMaxSegment long unless the chunks demand more.
constexpr std::size_t kChunksPerSegment = 16;
constexpr std::size_t kMaxSegment = std::size_t{4} << 20;
constexpr std::size_t kMinSegment = std::size_t{1} << 20;

std::size_t default_segment_len(std::size_t size, const Chunking& c) {
  const std::size_t longest = std::max<std::size_t>(c.min, c.max) + 1;
  const std::size_t workers = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  // A few segments per worker even out their uneven speeds.
  const std::size_t share = size / (4 * std::max<std::size_t>(workers, 1));
  return std::max(kChunksPerSegment * longest, std::clamp(share, kMinSegment, kMaxSegment));
}

// The chain of cuts that would follow from a chunk starting at `from`, up to and including the
// first span that reaches `until` (or the end of the data), each span hashed while its bytes are
// still in the cache; then [from, until) goes to `done_with`.
std::vector<ChunkSpan> cut_from(std::span<const std::uint8_t> data, const FastCdc& cutter,
                                std::size_t from, std::size_t until, const DoneWith& done_with) {
  std::vector<ChunkSpan> spans;
  for (std::size_t offset = from; offset < until;) {
    const std::size_t length = cutter.cut(data.subspan(offset));
    spans.push_back({hash_chunk_span(data, offset, length), offset, length});
    offset += length;
  }
  if (done_with) done_with(from, until);
  return spans;
}

// As cut_from for two stretches at once, their cuts interleaved on this thread.
std::array<std::vector<ChunkSpan>, 2> cut_two_from(std::span<const std::uint8_t> data,
                                                   const FastCdc& cutter,
                                                   std::array<FastCdc::Stretch, 2> stretches,
                                                   const DoneWith& done_with) {
  std::array<std::vector<ChunkSpan>, 2> spans;
  cutter.cut_two(data, stretches, [&](int k, std::size_t offset, std::size_t length) {
    spans[k].push_back({hash_chunk_span(data, offset, length), offset, length});
  });
  if (done_with) {
    for (const FastCdc::Stretch& s : stretches)
      done_with(s.from, s.until);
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
                                           const FastCdc& cutter, const DoneWith& done_with) {
  return collect_chunk_spans(data, cutter, default_segment_len(data.size(), cutter.chunking()),
                             done_with);
}

std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter, std::size_t segment_len,
                                           const DoneWith& done_with) {
  const std::size_t size = data.size();
  segment_len = std::max<std::size_t>(segment_len, 1);
  const std::size_t segments = std::max<std::size_t>(size / segment_len, 1);
  if (segments == 1) return cut_from(data, cutter, 0, size, done_with);
  // The last segment takes the remainder: segment j is [j * len, (j + 1) * len) but the last
  // ends at the end of the data.
  auto segment_start = [&](std::size_t j) { return j < segments ? j * segment_len : size; };

  // Where a cut lands depends only on where its chunk starts. Each segment is cut as if a chunk
  // started at its first byte; once that guess meets a true cut point, it is the true cut from
  // there on.
  // Each worker takes two neighbouring segments and cuts them side by side.
  std::vector<std::vector<ChunkSpan>> guesses(segments);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, (segments + 1) / 2, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t m = range.begin(); m != range.end(); ++m) {
          const std::size_t j = 2 * m;
          if (j + 1 == segments) {
            guesses[j] = cut_from(data, cutter, segment_start(j), segment_start(j + 1), done_with);
            continue;
          }
          auto two = cut_two_from(data, cutter,
                                  {FastCdc::Stretch{segment_start(j), segment_start(j + 1)},
                                   FastCdc::Stretch{segment_start(j + 1), segment_start(j + 2)}},
                                  done_with);
          guesses[j] = std::move(two[0]);
          guesses[j + 1] = std::move(two[1]);
        }
      });

  // Join in file order: from the true cut point `at`, take a segment's guesses once they meet
  // it, and cut for real (without hashing yet) until they do. Segment 0's guess is the truth.
  std::vector<ChunkSpan> spans;
  std::size_t at = 0;
  std::size_t j = 0;
  while (at < size) {
    while (segment_start(j + 1) <= at)
      ++j;
    const std::vector<ChunkSpan>& guess = guesses[j];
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

  // The spans cut during the join still need their hashes (their bytes, read again, may have been
  // handed to `done_with` already); every hash text is 64 characters.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, spans.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (spans[i].hash.empty())
                          spans[i].hash = hash_chunk_span(data, spans[i].offset, spans[i].length);
                      }
                    });
  return spans;
}

Result<std::vector<ChunkSpan>> chunk_file(const std::filesystem::path& path,
                                          const Chunking& chunking) {
  const std::optional<MappedFile> mapped = TRY(open_mapped(path));
  if (!mapped) return std::vector<ChunkSpan>();
  const FastCdc cutter = TRY(FastCdc::create(chunking));
  return collect_chunk_spans(mapped->bytes(), cutter, [&](std::size_t begin, std::size_t end) {
    mapped->drop_pages(begin, end);
  });
}

}  // namespace mg::patchkit
