// The record readers against a table of documents: each either reads or fails with exactly the
// message given, position included.
#include <gtest/gtest.h>

#include <string>

#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"

namespace mg::patchkit {
namespace {

// Selects which of the four readers a row runs. The trailing underscore exists because "signed" is
// a C++ keyword.
enum class Reader { signed_, release, manifest, state };

// "ok", or the full error of the read.
std::string outcome(Reader reader, std::string_view doc) {
  // A default Status stands for success, and only a failed read replaces it.
  Status status;
  switch (reader) {
    case Reader::signed_:
      // The value read is discarded, since each row checks only whether the read succeeds and with
      // what message.
      if (auto r = read_signed(doc); !r) status = r.error();
      break;
    case Reader::release:
      if (auto r = read_release(doc); !r) status = r.error();
      break;
    case Reader::manifest:
      if (auto r = read_manifest(doc); !r) status = r.error();
      break;
    case Reader::state:
      if (auto r = parse_state(doc); !r) status = r.error();
      break;
  }
  // The full error text is compared whole, so every expectation must match down to its line and
  // column.
  return status.ok() ? "ok" : status.error().full();
}

// A release with `build` and `protocol` as given.
std::string release(std::string_view build, std::string_view protocol = "1") {
  // build and protocol are spliced in unquoted, so a row can place any JSON token there, such as a
  // string, true or 1e400. The build value starts at column 40. A failing number is reported just
  // past its end: "1.0" spans 40–42 and fails at 43, "-1" spans 40–41 and fails at 42, while true
  // and null fail at 40. The whole string is 114 characters, so text appended after it starts at
  // column 115.
  return "{\"product\":\"p\",\"version\":\"1.2\",\"build\":" + std::string(build) +
         ",\"protocol\":" + std::string(protocol) +
         ",\"manifest\":\"ab\",\"manifest_size\":3,\"launch\":\"g\",\"released\":9}";
}

// A manifest whose one file has the chunk list `chunks` and the chunking `chunking`.
std::string manifest(std::string_view chunks,
                     std::string_view chunking = R"({"min":1,"avg":2,"max":3})") {
  // With the default chunking the chunks value starts at column 113, so "{}" there fails at 113
  // and "[5]" fails at 115, just past the 5. A chunking array replaces the 25-character default
  // object that starts at column 37, which moves the columns of everything after it.
  return R"({"version":"1","build":2,"chunking":)" + std::string(chunking) +
         R"(,"files":[{"path":"a","size":1,"hash":"h","chunks":)" + std::string(chunks) + "}]}";
}

// The name is printed beside the document when a row fails.
struct Case {
  const char* name;
  Reader reader;
  std::string doc;
  std::string expect;
};

// A missing-field error points at the closing brace; in the reversed-order row that brace is
// column 98. A number above u64 is read as floating point and fails as a type error, while "-1" is
// an in-range integer refused as a value, and "-0" counts as floating point. Trailing text is
// reported at its first non-blank character, so " {}" fails at the brace. An array one element
// short reports its own length and the length expected. In the state record's files map, an entry
// may be an object or a three-element array.
const Case kCases[] = {
    // Whole documents.
    {"release", Reader::release, release("5"), "ok"},
    {"line feed after the value", Reader::release, release("5") + "\n", "ok"},
    {"white space around the value", Reader::release, " \t\r\n" + release("5") + " \r\n\t", "ok"},
    {"character after the value", Reader::release, release("5") + "x",
     "trailing characters at line 1 column 115"},
    {"second value", Reader::release, release("5") + " {}",
     "trailing characters at line 1 column 116"},
    {"byte-order mark", Reader::release, "\xEF\xBB\xBF" + release("5"),
     "byte-order mark before the value at line 1 column 1"},
    {"comment", Reader::release, "/* r */" + release("5"),
     "comments are not allowed at line 1 column 1"},
    {"empty document", Reader::release, "", "unexpected end of input at line 1 column 1"},
    {"cut short", Reader::release, release("5").substr(0, 40),
     "unexpected end of input at line 1 column 41"},
    {"position on a later line", Reader::release, "{\n  \"product\": \"p\",\n  \"build\": 1.5\n}",
     "invalid type: floating point `1.5`, expected u64 at line 3 column 15"},

    // Keys.
    {"unknown key is skipped", Reader::release,
     R"({"extra":[1,{"a":null,"b":[true,"x",-2.5e3]}],)" + release("5").substr(1), "ok"},
    {"unknown key's value must be well-formed", Reader::release,
     R"({"extra":[1,],)" + release("5").substr(1), "trailing comma at line 1 column 13"},
    {"duplicate field, whatever follows", Reader::release, R"({"product":"p","build":1,"build":)",
     "duplicate field `build` at line 1 column 32"},
    {"duplicate unknown key is fine", Reader::release, R"({"x":1,"x":2,)" + release("5").substr(1),
     "ok"},
    {"first missing field in declared order", Reader::release,
     R"({"released":1,"manifest_size":3,"manifest":"m","protocol":1,"build":2,"version":"v","product":"p"})",
     "missing field `launch` at line 1 column 98"},
    {"key differing in case names no field", Reader::release,
     R"({"product":"p","version":"1","Build":5,"protocol":1,"manifest":"m","manifest_size":3,"launch":"g","released":9})",
     "missing field `build` at line 1 column 111"},
    {"escaped key matches after unescaping", Reader::signed_, R"({"pay\u006coad":"x","sig":"s"})",
     "ok"},
    {"key must be a string", Reader::signed_, R"({payload:"x"})",
     "unexpected character `p` at line 1 column 2"},

    // Array form.
    {"release as array", Reader::release,
     R"(["p","1",18446744073709551615,4294967295,"m",0,"l",0])", "ok"},
    {"release array one short", Reader::release, R"(["p","1",5,1,"m",0,"l"])",
     "invalid length 7, expected struct Release with 8 elements at line 1 column 23"},
    {"empty array", Reader::signed_, "[]",
     "invalid length 0, expected struct Signed with 2 elements at line 1 column 2"},
    {"chunk as array", Reader::manifest, manifest(R"([["ab",1,2]])"), "ok"},
    {"chunk array of two", Reader::manifest, manifest(R"([["ab",1]])"),
     "invalid length 2, expected struct Chunk with 3 elements at line 1 column 121"},
    {"chunk array of four", Reader::manifest, manifest(R"([["ab",1,2,3]])"),
     "trailing characters (expected struct Chunk with 3 elements) at line 1 column 125"},
    {"chunk array with trailing comma", Reader::manifest, manifest(R"([["ab",1,2,]])"),
     "trailing comma at line 1 column 124"},
    {"chunking as array", Reader::manifest, manifest("[]", "[0,4294967295,7]"), "ok"},
    {"chunking value too wide", Reader::manifest, manifest("[]", "[0,4294967296,7]"),
     "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
    {"file entry as array inside object manifest", Reader::manifest,
     R"({"version":"1","build":2,"chunking":[1,2,3],"files":[["a/b",3,"h",[{"h":"cd","n":3,"z":4}]]]})",
     "ok"},
    {"whole manifest as array", Reader::manifest, R"(["1",2,[1,2,3],[]])", "ok"},

    // Types.
    {"payload given as an object", Reader::signed_, R"({"payload":{"product":"p"},"sig":"s"})",
     "invalid type: map, expected a string at line 1 column 12"},
    {"record given as a number", Reader::manifest, manifest("[5]"),
     "invalid type: integer `5`, expected struct Chunk at line 1 column 115"},
    {"record given as null", Reader::signed_, "null",
     "invalid type: null, expected struct Signed at line 1 column 1"},
    {"record given as a string", Reader::signed_, R"("x")",
     "invalid type: string \"x\", expected struct Signed at line 1 column 3"},
    {"list given as an object", Reader::manifest, manifest("{}"),
     "invalid type: map, expected a sequence at line 1 column 113"},
    {"empty file list", Reader::manifest,
     R"({"version":"1","build":2,"chunking":[1,2,3],"files":[]})", "ok"},
    {"text given as a number", Reader::signed_, R"({"payload":1,"sig":"s"})",
     "invalid type: integer `1`, expected a string at line 1 column 13"},
    {"text given as a list", Reader::signed_, R"({"payload":[],"sig":"s"})",
     "invalid type: sequence, expected a string at line 1 column 12"},
    {"empty text", Reader::signed_, R"({"payload":"","sig":""})", "ok"},

    // Integers.
    {"largest u64", Reader::release, release("18446744073709551615"), "ok"},
    {"above u64", Reader::release, release("18446744073709551616"),
     "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 60"},
    {"negative", Reader::release, release("-1"),
     "invalid value: integer `-1`, expected u64 at line 1 column 42"},
    {"fraction", Reader::release, release("1.0"),
     "invalid type: floating point `1.0`, expected u64 at line 1 column 43"},
    {"exponent", Reader::release, release("1e3"),
     "invalid type: floating point `1e3`, expected u64 at line 1 column 43"},
    {"minus zero", Reader::release, release("-0"),
     "invalid type: floating point `-0`, expected u64 at line 1 column 42"},
    {"leading zero", Reader::release, release("01"),
     "invalid number: leading zero at line 1 column 41"},
    {"digits in a string", Reader::release, release("\"5\""),
     "invalid type: string \"5\", expected u64 at line 1 column 42"},
    {"boolean", Reader::release, release("true"),
     "invalid type: boolean `true`, expected u64 at line 1 column 40"},
    {"null", Reader::release, release("null"),
     "invalid type: null, expected u64 at line 1 column 40"},
    {"beyond the floating-point range", Reader::release, release("1e400"),
     "number out of range at line 1 column 45"},
    {"largest u32", Reader::release, release("5", "4294967295"), "ok"},
    {"above u32", Reader::release, release("5", "4294967296"),
     "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
    {"zero", Reader::release, release("0", "0"), "ok"},

    // Strings.
    {"escapes", Reader::signed_, R"({"payload":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","sig":""})",
     "ok"},
    {"raw control character", Reader::signed_, "{\"payload\":\"a\x01\",\"sig\":\"\"}",
     "unexpected control character U+0001 at line 1 column 14"},
    {"raw line feed", Reader::signed_, "{\"payload\":\"a\nb\",\"sig\":\"\"}",
     "unexpected control character U+000A at line 1 column 14"},
    {"invalid UTF-8", Reader::signed_, "{\"payload\":\"a\xFF\",\"sig\":\"\"}",
     "invalid UTF-8 at line 1 column 14"},
    {"overlong UTF-8", Reader::signed_, "{\"payload\":\"\xC0\xAF\",\"sig\":\"\"}",
     "invalid UTF-8 at line 1 column 13"},
    {"UTF-8 surrogate", Reader::manifest, "[\"\xED\xA0\x80\",1,[1,2,3],[]]",
     "invalid UTF-8 at line 1 column 3"},
    {"invalid UTF-8 in a skipped value", Reader::signed_,
     "{\"x\":\"\xFE\",\"payload\":\"\",\"sig\":\"\"}", "invalid UTF-8 at line 1 column 7"},
    {"lone surrogate escape", Reader::signed_, R"({"payload":"\ud800","sig":""})",
     "lone surrogate in \\u escape at line 1 column 19"},
    {"unknown escape", Reader::signed_, R"({"payload":"\x","sig":""})",
     "invalid escape at line 1 column 14"},

    // Install state.
    {"state", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{"a":{"size":1,"modified":2,"hash":"h"}}})",
     "ok"},
    {"state as arrays", Reader::state,
     R"(["m","v",1,{"a":[1,2,"h"],"b\\c":{"hash":"h","modified":2,"size":1}}])", "ok"},
    {"state with another key", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{},"x":{}})", "ok"},
    {"state lacking build", Reader::state, R"({"manifest":"m","version":"v","files":{}})",
     "missing field `build` at line 1 column 41"},
    {"state with text after it", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{}} x)",
     "trailing characters at line 1 column 53"},
    {"stamp with a negative size", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{"a":{"size":-1,"modified":2,"hash":"h"}}})",
     "invalid value: integer `-1`, expected u64 at line 1 column 64"},
    {"stamp missing its hash", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{"a":{"size":1,"modified":2}}})",
     "missing field `hash` at line 1 column 76"},
    {"stamp with a duplicate key", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":{"a":{"size":1,"size":1}}})",
     "duplicate field `size` at line 1 column 69"},
    {"state files as a list", Reader::state,
     R"({"manifest":"m","version":"v","build":1,"files":[]})",
     "invalid type: sequence, expected a map at line 1 column 49"},
    {"state repeated at top level", Reader::state, R"({"manifest":"m","manifest":"m"})",
     "duplicate field `manifest` at line 1 column 26"},
};

// Every row runs even after one fails, because EXPECT_EQ records the failure and continues.
TEST(RecordReaders, ReadOrRefuseEachDocument) {
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(c.reader, c.doc), c.expect) << c.name << ": " << c.doc;
  }
}

TEST(RecordReaders, ObjectAndArrayFormsFillTheSameFields) {
  // The object lists its keys in reverse order, yet every field must land in place, so fields are
  // matched by name. The array form is positional: product, version, build, protocol, manifest,
  // manifest_size, launch, released.
  Release object = MUST(read_release(
      R"({"released":8,"launch":"bin/game","manifest_size":7,"manifest":"m","protocol":4294967295,"build":18446744073709551615,"version":"1.0","product":"mg"})"));
  // Full-width u64 and u32 maxima show that the array form reads integers as widely as the object
  // form.
  Release array =
      MUST(read_release(R"(["mg","1.0",18446744073709551615,4294967295,"m",7,"bin/game",8])"));
  // Both records face the same expectations, so any field the two forms fill differently fails
  // here.
  for (const Release& r : {object, array}) {
    EXPECT_EQ(r.product, "mg");
    EXPECT_EQ(r.version, "1.0");
    EXPECT_EQ(r.build, 18446744073709551615u);
    EXPECT_EQ(r.protocol, 4294967295u);
    EXPECT_EQ(r.manifest, "m");
    EXPECT_EQ(r.manifest_size, 7u);
    EXPECT_EQ(r.launch, "bin/game");
    EXPECT_EQ(r.released, 8u);
  }
}

TEST(RecordReaders, ManifestKeepsFilesAndChunksInOrder) {
  // Forms are mixed at every level: the chunking is an array, the first file is an object and the
  // second an array. The first file's chunks are one array and one object with shuffled keys.
  // "a\\b.pak" is a JSON escape, so the path read holds a single backslash.
  Manifest m = MUST(read_manifest(R"({
    "version": "2.0", "build": 12, "chunking": [64, 256, 1024],
    "files": [
      {"path": "a\\b.pak", "size": 5, "hash": "h1",
       "chunks": [["aa", 2, 3], {"z": 9, "n": 3, "h": "bb"}]},
      ["c", 0, "h2", []]
    ]
  })"));
  EXPECT_EQ(m.version, "2.0");
  EXPECT_EQ(m.build, 12u);
  EXPECT_EQ(m.chunking.min, 64u);
  EXPECT_EQ(m.chunking.avg, 256u);
  EXPECT_EQ(m.chunking.max, 1024u);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, "a\\b.pak");
  EXPECT_EQ(m.files[0].size, 5u);
  EXPECT_EQ(m.files[0].hash, "h1");
  ASSERT_EQ(m.files[0].chunks.size(), 2u);
  // In array form a chunk is ordered h, n, z, so ["aa",2,3] gives n = 2 and z = 3, while the
  // object {"z":9,"n":3,"h":"bb"} gives n = 3 and z = 9.
  EXPECT_EQ(m.files[0].chunks[0].h, "aa");
  EXPECT_EQ(m.files[0].chunks[0].n, 2u);
  EXPECT_EQ(m.files[0].chunks[0].z, 3u);
  EXPECT_EQ(m.files[0].chunks[1].h, "bb");
  EXPECT_EQ(m.files[0].chunks[1].n, 3u);
  EXPECT_EQ(m.files[0].chunks[1].z, 9u);
  EXPECT_EQ(m.files[1].path, "c");
  // An empty chunk list is kept as empty, not refused.
  EXPECT_TRUE(m.files[1].chunks.empty());
}

TEST(RecordReaders, SignedPayloadIsTheUnescapedText) {
  Signed s = MUST(read_signed(R"({"sig":"c2ln","payload":"{\"product\":\"\u00e9\"}\n"})"));
  EXPECT_EQ(s.payload, "{\"product\":\"\xC3\xA9\"}\n");
  EXPECT_EQ(s.sig, "c2ln");
}

TEST(RecordReaders, LongEscapedStringsArriveWhole) {
  // Escaped strings reach the reader in pieces once they outgrow the parser's buffer.
  std::string path;
  // "d\\\\" in C++ puts d followed by two backslashes into the JSON, which is one escaped
  // backslash. Each of the 5000 pieces therefore takes three characters in the document and
  // unescapes to two ("d\"). Both the map key and the hash value use this path, so keys and values
  // are both covered.
  for (int i = 0; i < 5000; ++i)
    path += "d\\\\";
  std::string doc = R"({"manifest":"m","version":"v","build":1,"files":{")" + path +
                    R"(":{"size":1,"modified":2,"hash":")" + path + R"("}}})";
  // MUST unwraps the Result, so a failed parse stops the test here instead of reaching the checks
  // below.
  State state = MUST(parse_state(doc));
  std::string expected;
  for (int i = 0; i < 5000; ++i)
    expected += "d\\";
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files.begin()->first, expected);
  EXPECT_EQ(state.files.begin()->second.hash, expected);
}

TEST(RecordReaders, StatePathGivenTwiceKeepsTheLaterEntry) {
  // A path repeated in the files map is accepted, unlike a repeated field name inside a record.
  // The later entry, given in array form, replaces the earlier object.
  State state = MUST(parse_state(R"({"manifest":"m","version":"v","build":3,"files":{
      "a": {"size": 1, "modified": 2, "hash": "first"},
      "a": [4, 5, "second"]}})"));
  // The size is asserted first so that at("a") below cannot throw.
  ASSERT_EQ(state.files.size(), 1u);
  const Stamp& a = state.files.at("a");
  EXPECT_EQ(a.size, 4u);
  EXPECT_EQ(a.modified, 5u);
  EXPECT_EQ(a.hash, "second");
}

}  // namespace
}  // namespace mg::patchkit
