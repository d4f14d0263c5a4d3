// Shared pieces of the core benchmark: configuration, data generators, the
// list of comparison rows the summary table prints, and helpers that turn a
// batch of queries into one benchmark iteration.
//
// Conventions. Every benchmark iteration runs a whole batch of queries (the
// distribution's Google Benchmark is a debug build, so per-iteration overhead
// must be amortised) and reports the counter "per_op": CPU seconds per query
// (or per bit, or per element, for construction). Benchmark names are
// "<group>/<implementation>"; a Row pairs quarn's benchmark with the reference
// benchmarks measured in the same run, and the summary divides their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Config {
  bool quick = false;
  std::uint64_t small_bits = std::uint64_t{1} << 20;  // in cache
  std::uint64_t mid_bits = std::uint64_t{1} << 24;    // in the last-level cache at most
  std::uint64_t large_bits = std::uint64_t{1} << 30;  // out of cache
  std::uint64_t ef_values = 10'000'000;
  std::uint64_t wt_symbols = 10'000'000;
  std::uint64_t chase_bytes = std::uint64_t{1} << 30;
  std::size_t batch = 1 << 16;  // queries per iteration
};

const Config& config();

// One line of the summary: quarn's benchmark beside each reference benchmark.
struct Row {
  std::string section;  // printed as a heading when it changes
  std::string label;
  std::string quarn;                                     // benchmark name
  std::vector<std::pair<std::string, std::string>> refs;  // (reference label, benchmark name)
  std::string unit = "ns";                                // "ns" per op, or "ns/bit", "ms", ...
  double scale = 1e9;                                     // per_op seconds -> unit
  bool against_latency = false;  // also print quarn / one random memory access
  bool target = true;            // counted in the "ratio <= 1" verdict
};

// Extra values shown in the summary (bits per element and the like).
struct Note {
  std::string section;
  std::string label;
  std::string benchmark;  // whose counter to show
  std::string counter;
  std::string unit;
};

std::vector<Row>& rows();
std::vector<Note>& notes();
// One line per build of quarn's core in the run: which kernels it runs on
// this CPU (printed above the summary).
std::vector<std::string>& kernel_lines();

// Name of the benchmark that measures one random memory access (a dependent
// chain over chase_bytes); the summary prints it beside the out-of-cache rows.
inline constexpr const char* kLatencyBenchmark = "memory/random_access_latency/huge_pages";

// A batch of work: runs once per iteration and returns a checksum.
using Batch = std::function<std::uint64_t()>;
// What a benchmark gets once per run, outside the timed loop: the batch, and
// counters copied into the report as they are (bits per element and such).
struct Prepared {
  Batch run;
  std::vector<std::pair<std::string, double>> counters = {};
};
// Builds (or fetches the cached) data and returns the batch. Data is thus
// built only for the benchmarks that a --benchmark_filter selects.
using Prepare = std::function<Prepared()>;

// Registers a benchmark whose iteration handles `items` items (queries, bits,
// values); its counter per_op is CPU seconds per item.
void add(const std::string& name, double items, Prepare prepare);
// The same for benchmarks whose one iteration is long (construction): a fixed
// number of iterations instead of a minimum time, and (outside --quick) a
// fixed number of repetitions, fewer than the queries get.
void add_fixed(const std::string& name, double items, int iterations, Prepare prepare, int repetitions = 3);
// Reports counters only (space): one iteration, one repetition.
void add_info(const std::string& name, Prepare prepare);

// A value built on first use and kept for the rest of the run.
template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> make) : make_(std::move(make)) {}
  T& get() {
    if (!made_) {
      value_ = std::make_unique<T>(make_());
      made_ = true;
    }
    return *value_;
  }

 private:
  std::function<T()> make_;
  std::unique_ptr<T> value_;
  bool made_ = false;
};
template <class T>
std::shared_ptr<Lazy<T>> lazy(std::function<T()> make) {
  return std::make_shared<Lazy<T>>(std::move(make));
}

inline std::mt19937_64 rng(std::uint64_t seed) { return std::mt19937_64(seed); }

// Random words with each bit set independently with probability density.
std::vector<std::uint64_t> random_words(std::uint64_t bits, double density, std::uint64_t seed);

// Uniform random integers in [0, bound).
std::vector<std::uint64_t> random_below(std::uint64_t count, std::uint64_t bound, std::uint64_t seed);

// Split sources register one function per part (part.hpp).
void register_bitvec();
void register_bitvec_peers();
void register_bitvec_native();
void register_elias_fano();
void register_elias_fano_peers();
void register_elias_fano_native();
void register_elias_fano_wide();
void register_elias_fano_wide_peers();
void register_elias_fano_wide_native();
void register_elias_fano_lists();
void register_wavelet();
void register_memory();

std::string pow2(std::uint64_t n);  // "2^20" or the decimal number
std::string mib(std::uint64_t bytes);  // "1024 MiB"

}  // namespace bench
