// FMIndex beside sdsl-lite's csa_wt<wt_huff<>> (sample rate 32 for both; sdsl
// keeps inverse samples every 64 positions, quarn the row of every 64th): build time,
// size, count of patterns of 4, 16 and 64 symbols taken from the text, and
// locate per occurrence. Prints quarn / sdsl ratios (below 1: quarn is
// faster or smaller). Usage: fm_index_bench <text file>...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/fm_index.hpp"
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

  for (const std::size_t m : {4, 16, 64}) {
    const auto patterns = patterns_of(text, m, 20000, static_cast<unsigned>(m));
    // The best of 5 alternating rounds: one round of short patterns lasts a
    // few milliseconds, which one preemption or a cold cache can multiply.
    std::uint64_t a = 0, b = 0;
    double quarn_ns = 1e300, sdsl_ns = 1e300;
    for (int round = 0; round < 5; ++round) {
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(argv[i], text);
  }
  return 0;
}
