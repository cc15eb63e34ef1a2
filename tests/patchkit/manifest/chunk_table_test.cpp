/*
 * Checks the storage paths built for manifests and chunks, and the hash-keyed deduplication done
 * by `unique_chunks` and `unique_bytes`.
 */
#include <gtest/gtest.h>

#include "mg/patchkit/manifest.hpp"

namespace mg::patchkit {
namespace {

FileEntry file(std::string path, std::vector<Chunk> chunks) {
  FileEntry f{std::move(path)};
  f.chunks = std::move(chunks);
  return f;
}

TEST(ObjectPaths, NameManifestsAndChunks) {
  // A 64-character hex hash; the shorter hashes below show that the functions do not check length.
  const std::string h = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  EXPECT_EQ(manifest_path(h), "manifests/" + h + ".json");
  EXPECT_EQ(manifest_path(""), "manifests/.json");
  // The chunk's folder is named by the hash's first two characters, so "ab" gives
  // "chunks/ab/ab.zst".
  EXPECT_EQ(chunk_path(h), "chunks/0f/" + h + ".zst");
  EXPECT_EQ(chunk_path("ab"), "chunks/ab/ab.zst");
}

TEST(ChunkTable, HoldsTheLastOccurrenceOfEachHash) {
  Manifest m;
  m.files.push_back(file("a", {{"aa", 1, 10}, {"bb", 2, 20}}));
  m.files.push_back(file("b", {{"aa", 1, 11}}));
  ChunkTable table = unique_chunks(m);
  ASSERT_EQ(table.size(), 2u);
  // The table holds pointers into `m`'s entries, so `m` must stay unchanged while the table is in
  // use.
  EXPECT_EQ(table.at("aa"), &m.files[1].chunks[0]);
  EXPECT_EQ(table.at("bb"), &m.files[0].chunks[1]);
  // The same hash in two files with different stored lengths counts once, with the later one.
  EXPECT_EQ(unique_bytes(m), 11u + 20u);
}

TEST(ChunkTable, UniqueBytesCountsEachHashOnce) {
  struct Case {
    const char* name;
    Manifest manifest;
    std::uint64_t expect;
  };
  Case cases[] = {
      {"no files", {}, 0},
      {"files without chunks", {"1", 1, {}, {file("a", {}), file("b", {})}}, 0},
      {"one hash three times in one file",
       {"1", 1, {}, {file("a", {{"cc", 5, 7}, {"cc", 5, 7}, {"cc", 5, 7}})}},
       7},
      {"distinct hashes", {"1", 1, {}, {file("a", {{"aa", 1, 3}}), file("b", {{"bb", 1, 4}})}}, 7},
      {"sums past 32 bits",
       {"1", 1, {}, {file("a", {{"aa", 1, 4'000'000'000}, {"bb", 1, 4'000'000'000}})}},
       8'000'000'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unique_bytes(c.manifest), c.expect) << c.name;
}

}  // namespace
}  // namespace mg::patchkit
