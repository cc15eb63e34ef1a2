// Reading a record whose unknown member nests very deep, against its length: the time per MB
// must not grow with the depth. Beside each deep document, one of the same length whose unknown
// member is a flat array, read by the same reader.
//
//   json_bench DEPTH...   for each depth: depth, bytes, ms of the deep document, ms of the flat
//                         one (each the best of several runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mg/base/json_reader.hpp"

namespace {

struct Record {
  std::string text;
};
constexpr mg::json::Field kFields[] = {mg::json::field<&Record::text>("text")};
constexpr mg::json::RecordType kType{"Record", kFields};

std::string deep(std::size_t depth) {
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"text":"t"})";
}

// The same length as deep(depth): the unknown member is [0,0,...,0] padded with blanks.
std::string flat(std::size_t depth) {
  std::string body = "[0";
  while (body.size() + 3 <= 2 * depth)
    body += ",0";
  body += ']';
  body.resize(2 * depth, ' ');
  return R"({"x":)" + body + R"(,"text":"t"})";
}

// Best of at least three runs and of as many as fit in half a second.
double best_ms(const std::string& doc) {
  double best = 1e300;
  auto begin = std::chrono::steady_clock::now();
  for (int run = 0;; ++run) {
    Record r;
    auto start = std::chrono::steady_clock::now();
    mg::Status st = mg::json::read(doc, mg::json::record(&r, kType));
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!st.ok() || r.text != "t") {
      std::fprintf(stderr, "not read: %s\n", st.ok() ? "wrong text" : st.error().full().c_str());
      std::exit(1);
    }
    best = std::min(best, took.count());
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    if (run >= 2 && spent.count() > 0.5) break;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench DEPTH...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::size_t depth = std::strtoull(argv[i], nullptr, 10);
    std::string d = deep(depth);
    std::string f = flat(depth);
    if (d.size() != f.size()) return 1;
    std::printf("%zu %zu %.3f %.3f\n", depth, d.size(), best_ms(d), best_ms(f));
  }
  return 0;
}
