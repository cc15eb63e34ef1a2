// Cutting a file into content-defined chunks and naming each by its hash, the way the patch server
// cut a release's files, so that an install run can take the chunks it still needs from old local
// files instead of downloading them.
//
// Cutting and hashing both run over the oneTBB workers (see collect_chunk_spans). Cut points for
// unusual parameters (avg > max, min > max, odd min) are those of FastCdc (fastcdc.hpp): no chunk
// ever reaches past the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/patchkit/fastcdc.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

// One piece of a cut file. The spans of a file come in file order and cover it exactly.
struct ChunkSpan {
  std::string hash;  // BLAKE3 hash text of the span's bytes
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ChunkSpan&) const = default;
};

// The hash text of data[offset, offset + length); the range must lie inside `data`.
std::string hash_chunk_span(std::span<const std::uint8_t> data, std::uint64_t offset,
                            std::uint64_t length);

// Told that the bytes in [begin, end) have been read and are not needed soon (they may still be
// read again); called from the oneTBB workers, several at once.
using DoneWith = std::function<void(std::size_t begin, std::size_t end)>;

// Cuts `data` and hashes every span, over the oneTBB workers; the calling thread waits for them.
// The spans are exactly those of cutting `data` from its start one chunk after another: the data
// is split into segments cut side by side, each from its own first byte as if a chunk began there,
// and joined in file order where a segment's cut points meet the true ones (the true cut is
// carried on one chunk at a time until they do, so data without any cut candidate is still cut
// right, only more slowly). Each worker hands a segment it has cut and hashed to `done_with`, when
// given.
std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter, const DoneWith& done_with = {});
// The same with segments of `segment_len` bytes (the last one takes the remainder).
std::vector<ChunkSpan> collect_chunk_spans(std::span<const std::uint8_t> data,
                                           const FastCdc& cutter, std::size_t segment_len,
                                           const DoneWith& done_with = {});

// Maps the file and cuts it with `chunking`, letting go of the mapped pages as the workers finish
// with them. Blocks for the whole read; meant for the blocking-work
// pool. An empty file gives no spans whatever `chunking` holds; a non-empty one needs `chunking`
// within bounds (check_chunking, whose message is the error). Errors of open_mapped pass up
// unchanged ("cannot open {path}" over the system's error).
Result<std::vector<ChunkSpan>> chunk_file(const std::filesystem::path& path,
                                          const Chunking& chunking);

}  // namespace mg::patchkit
