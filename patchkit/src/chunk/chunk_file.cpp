#include "mg/patchkit/chunk_file.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <optional>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"

namespace mg::patchkit {

std::string hash_chunk_span(std::span<const std::uint8_t> data, std::uint64_t offset,
                            std::uint64_t length) {
  return hash_bytes(
      data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter) {
  std::vector<ChunkSpan> spans;
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t length = cutter.cut(data.subspan(offset));
    spans.push_back({{}, offset, length});
    offset += length;
  }

  // Each task writes only its own elements, so the list stays in file order without locking.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, spans.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i)
                        spans[i].hash = hash_chunk_span(data, spans[i].offset, spans[i].length);
                    });
  return spans;
}

Result<std::vector<ChunkSpan>> chunk_file(const std::filesystem::path& path,
                                          const Chunking& chunking) {
  const std::optional<MappedFile> mapped = TRY(open_mapped(path));
  if (!mapped) return std::vector<ChunkSpan>();
  const FastCdc cutter = TRY(FastCdc::create(chunking));
  return collect_chunk_spans(mapped->bytes(), cutter);
}

}  // namespace mg::patchkit
