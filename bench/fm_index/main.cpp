// FMIndex beside sdsl-lite's csa_wt<wt_huff<>> (sample rate 32 for both; sdsl
// keeps inverse samples every 64 positions, quarn the row of every 64th): build time,
// size, load from bytes, count of patterns of 4, 16 and 64 symbols taken
// from the text, and locate per occurrence. Prints quarn / sdsl ratios
// (below 1: quarn is faster or smaller). Usage: fm_index_bench <text file>...
// (and --core-count, below, for bench/fm_index/python_calls.py).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/text/fm_index.hpp"
#include "peer_sdsl.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> patterns_of(const std::string& text, std::size_t length, std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  while (out.size() < count) out.push_back(text.substr(rng() % (text.size() - length), length));
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void row(const char* what, double quarn, double sdsl, const char* unit) {
  std::printf("  %-28s quarn %10.1f %-6s sdsl %10.1f %-6s ratio %.2f\n", what, quarn, unit, sdsl, unit, quarn / sdsl);
}

void run(const std::string& name, const std::string& text) {
  std::printf("%s: %zu bytes\n", name.c_str(), text.size());
  auto t = Clock::now();
  const auto fm = quarn::fm_index::FMIndex::build(bytes_of(text), 32);
  const double quarn_build = seconds_since(t);
  t = Clock::now();
  peer::Index* csa = peer::build(text);
  const double sdsl_build = seconds_since(t);
  row("construction", quarn_build, sdsl_build, "s");
  row("size (bytes per symbol)", double(fm.encoded_size()) / text.size(), double(peer::size_in_bytes(csa)) / text.size(), "B");
  {
    // Loading from bytes in memory, best of 3: quarn's reader checks every
    // length and walks the LF mapping through all the marks; sdsl's reads.
    const auto quarn_bytes = fm.to_bytes();
    const std::string sdsl_bytes = peer::to_bytes(csa);
    double quarn_s = 1e300, sdsl_s = 1e300;
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
      t = Clock::now();
      ok = ok && quarn::fm_index::FMIndex::from_bytes(quarn_bytes).ok();
      quarn_s = std::min(quarn_s, seconds_since(t));
      t = Clock::now();
      peer::destroy(peer::from_bytes(sdsl_bytes));
      sdsl_s = std::min(sdsl_s, seconds_since(t));
    }
    if (!ok) std::printf("  quarn's encoding was not read back\n");
    row("load from bytes", quarn_s * 1e3, sdsl_s * 1e3, "ms");
  }

  for (const std::size_t m : {4, 16, 64}) {
    const auto patterns = patterns_of(text, m, 20000, static_cast<unsigned>(m));
    // The best of alternating rounds: one round of short patterns lasts a
    // few milliseconds, which one preemption or a cold cache can multiply.
    // Patterns of 4 symbols on 4 letters are at most 256, whose rank blocks
    // (about a thousand lines) live in L2: a round then measures whether they
    // stayed there (another process on the core, or lines of one set beyond
    // its ways, evict them, each library in some runs by 3x), so those take
    // the best of 25 rounds, which costs little.
    const int rounds = m == 4 ? 25 : 5;
    std::uint64_t a = 0, b = 0;
    double quarn_ns = 1e300, sdsl_ns = 1e300;
    for (int round = 0; round < rounds; ++round) {
      a = b = 0;
      t = Clock::now();
      for (const auto& p : patterns) {
        const auto rows = fm.find(bytes_of(p));
        a += rows.end - rows.begin;
      }
      quarn_ns = std::min(quarn_ns, seconds_since(t) * 1e9 / patterns.size());
      t = Clock::now();
      for (const auto& p : patterns) b += peer::count(csa, p);
      sdsl_ns = std::min(sdsl_ns, seconds_since(t) * 1e9 / patterns.size());
    }
    if (a != b) std::printf("  counts differ: %llu vs %llu\n", (unsigned long long)a, (unsigned long long)b);
    const std::string what = "count, " + std::to_string(m) + " symbols";
    row(what.c_str(), quarn_ns, sdsl_ns, "ns");
  }

  // locate: patterns of 12 symbols with at most 1000 occurrences each.
  std::vector<std::string> patterns;
  for (const auto& p : patterns_of(text, 12, 20000, 12))
    if (peer::count(csa, p) <= 1000 && patterns.size() < 3000) patterns.push_back(p);
  std::uint64_t occurrences = 0;
  t = Clock::now();
  for (const auto& p : patterns) occurrences += fm.locate(fm.find(bytes_of(p)), ~std::uint64_t{0}).size();
  const double quarn_ns = seconds_since(t) * 1e9 / occurrences;
  std::vector<std::uint64_t> found;
  t = Clock::now();
  for (const auto& p : patterns) {
    found.clear();
    peer::locate(csa, p, found);
    std::sort(found.begin(), found.end());  // quarn's answers are sorted
  }
  const double sdsl_ns = seconds_since(t) * 1e9 / occurrences;
  row("locate, per occurrence", quarn_ns, sdsl_ns, "ns");
  peer::destroy(csa);
}

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The core's count loop, for bench/fm_index/python_calls.py: the index of
// the text at sample rate 32, the patterns of m symbols back to back in a
// file; prints the best of 9 rounds over all of them, in ns per pattern.
int core_count(const char* text_path, const char* patterns_path, std::size_t m) {
  const std::string text = file_text(text_path), all = file_text(patterns_path);
  const auto fm = quarn::fm_index::FMIndex::build(bytes_of(text), 32);
  std::vector<std::span<const std::uint8_t>> patterns;
  for (std::size_t at = 0; at + m <= all.size(); at += m) patterns.push_back(bytes_of(all).subspan(at, m));
  double best = 1e300;
  std::uint64_t total = 0;
  for (int round = 0; round < 9; ++round) {
    total = 0;
    const auto t = Clock::now();
    for (const auto& p : patterns) {
      const auto rows = fm.find(p);
      total += rows.end - rows.begin;
    }
    best = std::min(best, seconds_since(t) * 1e9 / patterns.size());
  }
  std::printf("%.2f %llu\n", best, static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  if (argc == 5 && std::string(argv[1]) == "--core-count") return core_count(argv[2], argv[3], std::stoul(argv[4]));
  for (int i = 1; i < argc; ++i) run(argv[i], file_text(argv[i]));
  return 0;
}
