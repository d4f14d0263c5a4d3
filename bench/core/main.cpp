// quarn's core structures against sdsl-lite on the same data in the same run.
//
//   quarn_bench_core [--quick] [Google Benchmark flags]
//
// Defaults: 5 repetitions of every benchmark in random interleaved order (so
// that a change of load on a shared machine hits quarn and sdsl alike), the
// median reported. After the usual Google Benchmark output a summary prints
// every quarn/reference ratio. --benchmark_out=FILE --benchmark_out_format=json
// writes the raw results that bench/plot.py turns into a picture. --quick runs
// smaller data once (a smoke test of every benchmark; its numbers mean little).
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"

namespace bench {
namespace {

// main fills this in before any registration, because the register functions read sizes from it
// and copy them into their closures.
Config g_config;

// A per_op left at NAN marks a benchmark without a usable time, and print_summary treats it as
// absent.
struct Measured {
  double per_op = NAN;  // seconds per item
  std::map<std::string, double> counters;
};

// Console output as usual, plus the medians (or single runs) kept by name.
class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // A benchmark run once reports a plain iteration run, while a repeated one also reports
      // aggregates. Taking the plain run only when there is no repetition keeps single repetitions
      // from standing in for the median.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Measured m;
      for (const auto& [name, counter] : run.counters) m.counters[name] = counter.value;
      if (auto it = m.counters.find("per_op"); it != m.counters.end()) m.per_op = it->second;
      // function_name is the name as registered, without suffixes such as the iteration count, so
      // it matches the strings stored in rows and notes.
      results[run.run_name.function_name] = m;
    }
  }
  std::map<std::string, Measured> results;
};

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string thp_mode() {
  // The kernel lists all the modes on one line with the active one in brackets, so the whole line
  // is kept. If the file cannot be opened, line stays empty and the result is "unknown".
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(in, line);
  return line.empty() ? "unknown" : line;
}

void print_summary(const std::map<std::string, Measured>& results) {
  // Returns null for a benchmark that did not run, for example because a filter excluded it, and
  // for one without a time. Callers skip those, so a partial run still prints a summary.
  const auto find = [&](const std::string& name) -> const Measured* {
    auto it = results.find(name);
    return it == results.end() || std::isnan(it->second.per_op) ? nullptr : &it->second;
  };
  const Measured* latency = find(kLatencyBenchmark);
  std::printf("\n==== quarn / reference (medians; < 1 means quarn is faster) ====\n");
  std::printf("CPU: %s; transparent huge pages: %s\n", cpu_model().c_str(), thp_mode().c_str());
  std::printf("peers (sux, pasta, sdsl in bit vector and Elias-Fano rows): -march=native\n");
  for (const std::string& line : kernel_lines()) std::printf("%s\n", line.c_str());
  if (latency)
    std::printf("one random memory access (dependent chain over %s, huge pages): %.1f ns\n",
                mib(g_config.chase_bytes).c_str(), latency->per_op * 1e9);
  int met = 0, missed = 0;
  std::string section;
  for (const Row& row : rows()) {
    const Measured* q = find(row.quarn);
    if (!q) continue;
    // The heading is printed only after a row of the section is known to have a result, so empty
    // sections leave no trace. Rows of one section must be adjacent in rows(), or its heading
    // appears again.
    if (row.section != section) {
      section = row.section;
      std::printf("\n-- %s --\n%-30s %12s   %-30s %12s %8s\n", section.c_str(), "", "quarn", "reference", "",
                  "ratio");
    }
    // per_op is in seconds and scale converts it to the row's unit: 2.5e-8 times 1e9 is 25 ns.
    const double qv = q->per_op * row.scale;
    bool first = true;
    for (const auto& [ref_label, ref_name] : row.refs) {
      const Measured* r = find(ref_name);
      if (!r) continue;
      const double rv = r->per_op * row.scale;
      const double ratio = qv / rv;
      const char* mark = "";
      // Comparing addresses identifies the first listed reference, which works because the loop
      // binds by reference, not by copy. If that reference has no result, the row is not counted
      // at all, even when a later one is printed.
      if (row.target && &ref_name == &row.refs.front().second) {
        (ratio <= 1.0 ? met : missed) += 1;
        mark = ratio <= 1.0 ? "" : "  >1";
      }
      std::printf("%-30s %9.2f %-3s  %-30s %9.2f %-3s %6.2f%s\n", first ? row.label.c_str() : "", qv,
                  first ? row.unit.c_str() : "", ref_label.c_str(), rv, row.unit.c_str(), ratio, mark);
      first = false;
    }
    // first is still true when no reference had a result, and then the quarn figure is printed
    // alone.
    if (first) std::printf("%-30s %9.2f %-3s\n", row.label.c_str(), qv, row.unit.c_str());
    if (row.against_latency && latency)
      std::printf("%-30s %12s   %-30s %9.2f %-3s %6.2f\n", "", "", "one random memory access",
                  latency->per_op * 1e9, "ns", q->per_op / latency->per_op);
  }
  // Cleared so that the first note prints its heading even if the last row had the same section
  // name.
  section.clear();
  for (const Note& note : notes()) {
    // Notes search the results directly, not through find, because they need a counter and not a
    // valid time.
    auto it = results.find(note.benchmark);
    if (it == results.end()) continue;
    auto c = it->second.counters.find(note.counter);
    if (c == it->second.counters.end()) continue;
    if (note.section != section) {
      section = note.section;
      std::printf("\n-- %s --\n", section.c_str());
    }
    std::printf("%-62s %9.3f %s\n", note.label.c_str(), c->second, note.unit.c_str());
  }
  std::printf("\nratio <= 1 against the first reference of a row: %d of %d rows\n", met, met + missed);
}

}  // namespace

const Config& config() { return g_config; }

// A function-local static is built on first use, so registration does not depend on initialization
// order across files. Callers append through the returned reference.
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

std::vector<Note>& notes() {
  static std::vector<Note> n;
  return n;
}

std::vector<std::string>& kernel_lines() {
  static std::vector<std::string> k;
  return k;
}

namespace {
// prepare runs before the timing loop, so setup is not measured. The library may call this
// function several times for one benchmark, once per trial or repetition, so prepare must be
// repeatable.
void run_with(benchmark::State& state, double items, const Prepare& prepare) {
  Prepared p = prepare();
  std::uint64_t sink = 0;
  for (auto _ : state) {
    // Accumulating each result and passing it to DoNotOptimize stops the compiler from discarding
    // the work.
    sink += p.run();
    benchmark::DoNotOptimize(sink);
  }
  // The rate flag gives items times iterations per second, and the invert flag turns that into
  // seconds per item. With 4096 items, 1000 iterations and 0.04096 s, per_op is 1e-8, or 10 ns.
  state.counters["per_op"] =
      benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (const auto& [name, value] : p.counters) state.counters[name] = value;
}
}  // namespace

void add(const std::string& name, double items, Prepare prepare) {
  benchmark::RegisterBenchmark(name.c_str(), [items, prepare](benchmark::State& state) {
    run_with(state, items, prepare);
  });
}

// A fixed iteration count replaces the minimum-time search. Repetitions set here take precedence
// over the command-line flag, so quick mode leaves them unset and gets the flag's value.
void add_fixed(const std::string& name, double items, int iterations, Prepare prepare, int repetitions) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [items, prepare](benchmark::State& state) {
    run_with(state, items, prepare);
  });
  b->Iterations(iterations);
  if (!g_config.quick) b->Repetitions(repetitions);
}

// One iteration and one repetition produce a single plain run, which is the case the Reporter
// keeps without a median.
void add_info(const std::string& name, Prepare prepare) {
  benchmark::RegisterBenchmark(name.c_str(), [prepare](benchmark::State& state) {
    run_with(state, 1, prepare);
  })->Iterations(1)->Repetitions(1);
}

std::vector<std::uint64_t> random_words(std::uint64_t bits, double density, std::uint64_t seed) {
  std::vector<std::uint64_t> words((bits + 63) / 64, 0);
  auto gen = rng(seed);
  if (density == 0.5) {
    for (auto& w : words) w = gen();
  } else {
    // Gaps between set bits are geometric: one draw per set bit.
    std::geometric_distribution<std::uint64_t> gap(density);
    // Each step moves past the bit just set and then skips the drawn gap: gaps 2, 0, 3 set bits 2,
    // 3 and 7. Bit p is counted from the low end of word p / 64.
    for (std::uint64_t p = gap(gen); p < bits; p += 1 + gap(gen)) words[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  // The 0.5 branch fills whole words, so bits past the end must be cleared: for 70 bits the last
  // word keeps its low 6. A multiple of 64 needs no mask, and the test also keeps back() off an
  // empty vector.
  if (bits % 64) words.back() &= (std::uint64_t{1} << (bits % 64)) - 1;
  return words;
}

// Results lie in 0 to bound - 1. bound must be at least 1, since bound - 1 wraps at zero.
std::vector<std::uint64_t> random_below(std::uint64_t count, std::uint64_t bound, std::uint64_t seed) {
  std::vector<std::uint64_t> out(count);
  auto gen = rng(seed);
  std::uniform_int_distribution<std::uint64_t> dist(0, bound - 1);
  for (auto& x : out) x = dist(gen);
  return out;
}

std::string pow2(std::uint64_t n) {
  // n & (n - 1) is zero when at most one bit is set. Zero is excluded first because
  // __builtin_ctzll(0) is undefined. 1048576 becomes 2^20, while 1000 stays 1000.
  if (n && (n & (n - 1)) == 0) return "2^" + std::to_string(__builtin_ctzll(n));
  return std::to_string(n);
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace bench

int main(int argc, char** argv) {
  // Our own flag first, then defaults that the command line may override
  // (Google Benchmark keeps the last value of a repeated flag).
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      bench::g_config.quick = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: %s [--quick] [Google Benchmark flags]\n"
          "  --quick  smaller data, one repetition: a smoke test\n"
          "  defaults: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true\n"
          "            --benchmark_min_time=0.2 --benchmark_display_aggregates_only=true\n",
          argv[0]);
      return 0;
    }
  }
  bench::Config& c = bench::g_config;
  // args will hold raw pointers into these strings, so they are static and must not change once
  // data() has been taken. That is why the quick branch assigns its values first.
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string min_time = "--benchmark_min_time=0.2";
  if (c.quick) {
    c.small_bits = std::uint64_t{1} << 20;
    c.mid_bits = std::uint64_t{1} << 22;
    c.large_bits = std::uint64_t{1} << 26;
    c.ef_values = 1'000'000;
    c.wt_symbols = 1'000'000;
    c.chase_bytes = std::uint64_t{1} << 26;
    c.batch = 1 << 12;
    repetitions = "--benchmark_repetitions=1";
    min_time = "--benchmark_min_time=0.01";
  }
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  static std::string aggregates = "--benchmark_display_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.push_back(min_time.data());
  args.push_back(aggregates.data());
  // User flags follow the defaults so that they win. --quick is dropped because the library would
  // reject it as unknown.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") != 0) args.push_back(argv[i]);
  // The count is taken before the terminating null is added, as argv convention requires.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  // Initialize removes the flags it recognizes and updates n. Anything left beyond the program
  // name is reported, and the run stops with status 1.
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  // Registration must follow the config changes above. Its order also sets the order of the rows,
  // and so of the sections in the summary.
  bench::register_memory();
  bench::register_bitvec();
  bench::register_bitvec_peers();
  bench::register_bitvec_native();
  bench::register_elias_fano();
  bench::register_elias_fano_peers();
  bench::register_elias_fano_native();
  bench::register_elias_fano_wide();
  bench::register_elias_fano_wide_peers();
  bench::register_elias_fano_wide_native();
  bench::register_elias_fano_lists();
  bench::register_wavelet();

  benchmark::AddCustomContext("quarn_cpu_model", bench::cpu_model());
  benchmark::AddCustomContext("quarn_quick", c.quick ? "1" : "0");
  // The reporter collects results while it prints, so print_summary can run only after the
  // benchmarks have finished.
  bench::Reporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::print_summary(reporter.results);
  benchmark::Shutdown();
  return 0;
}
