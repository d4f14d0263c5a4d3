// Bit vector: rank1, select1, select0 and get with random queries, and
// construction per bit, against sdsl's bit_vector with rank_support_v,
// rank_support_v5 and select_support_mcl, and (where bench/install-deps
// unpacked them) sux's Rank9Sel, SimpleSelect and SimpleSelectZero and
// pasta's flat_rank_select. sux is used with its plain (malloc) allocation.
//
// Compiled three times (see CMakeLists.txt): the peers' part with
// -march=native, quarn's part as the core ships, and quarn's part again
// against the core compiled with -march=native (benchmarks ".../quarn_native").
// Each part builds its structures from the same seeded data.
#include "part.hpp"

#if QUARN_BENCH_PEERS
#include <sdsl/bit_vectors.hpp>
#include <sdsl/rank_support_v.hpp>
#include <sdsl/rank_support_v5.hpp>
#include <sdsl/select_support_mcl.hpp>
#if QUARN_BENCH_SUX
#include <sux/bits/Rank9.hpp>
#include <sux/bits/Rank9Sel.hpp>
#include <sux/bits/SimpleSelect.hpp>
#include <sux/bits/SimpleSelectZero.hpp>
#endif
#if QUARN_BENCH_PASTA
#include <pasta/bit_vector/bit_vector.hpp>
#include <pasta/bit_vector/support/flat_rank_select.hpp>
#endif
#else
#include "core/bits/bitvec.hpp"
#include "core/base/broadword.hpp"
#endif

#include <cstring>
#include <memory>
#include <optional>

#include "common.hpp"

namespace bench {
namespace {

// Everything one (size, density) case of this part needs; built once, in
// place, because sdsl's and sux's supports keep a pointer to their bits.
struct Case {
  // The shared source of the bits: make_case fills it once, then copies it into or lends it to the
  // structures below, and the build benchmarks read it again. It must not grow or be reassigned
  // afterwards, since that could move the storage borrowed pointers refer to.
  std::vector<std::uint64_t> words;
  // ones is counted from words rather than taken from the density, because it sets the exact upper
  // limit for the select queries; bits - ones does the same for zeros.
  std::uint64_t bits = 0, ones = 0;
#if QUARN_BENCH_PEERS
  // The supports below hold the address of this member, so a Case is reached through a shared_ptr
  // and is not copied or moved once built.
  sdsl::bit_vector bv;
  sdsl::rank_support_v<1> rank_v;
  sdsl::rank_support_v5<1> rank_v5;
  sdsl::select_support_mcl<1> sel1;
  sdsl::select_support_mcl<0> sel0;
#if QUARN_BENCH_SUX
  // They keep a pointer to words.
  std::optional<sux::bits::Rank9Sel<>> rank9sel;
  std::optional<sux::bits::SimpleSelect<>> simple_select;
  std::optional<sux::bits::SimpleSelectZero<>> simple_select_zero;
#endif
#if QUARN_BENCH_PASTA
  pasta::BitVector pasta_bv;
  std::optional<pasta::FlatRankSelect<pasta::OptimizedFor::DONT_CARE>> pasta_flat;
#endif
#else
  quarn::bitvec::BitVector quarn;
#endif
  // Query arguments, all 0-based. Calls to sdsl's and pasta's select add 1 at the call, so the
  // libraries answer the same questions from the same vectors.
  std::vector<std::uint64_t> positions, ones_ks, zeros_ks;
};

// Order matters here: words first, then the plain bit vectors, then the supports that index them,
// and last the queries, whose bounds need the count of ones.
std::shared_ptr<Case> make_case(std::uint64_t bits, double density, std::size_t batch) {
  auto c = std::make_shared<Case>();
  c->bits = bits;
  // The seed depends on size and density alone, so separately compiled parts get identical bits.
  // For 2^20 bits at density 0.5 it is 11 + 500 + 1048576 = 1049087.
  c->words = random_words(bits, density, 11 + static_cast<std::uint64_t>(density * 1000) + bits);
  // Whole words are counted, so a set bit past the end of a partly used last word would inflate
  // ones. Config's default sizes are multiples of 64 and leave no such tail.
  for (std::uint64_t w : c->words) c->ones += static_cast<std::uint64_t>(__builtin_popcountll(w));
#if QUARN_BENCH_PEERS
  c->bv = sdsl::bit_vector(bits, 0);
  // Both sides pack bits into 64-bit words with the lowest bit first, so a raw copy is enough. It
  // has to come before the supports are built: they scan the bits in their constructors and would
  // otherwise index an all-zero vector.
  std::memcpy(c->bv.data(), c->words.data(), c->words.size() * 8);
  c->rank_v = sdsl::rank_support_v<1>(&c->bv);
  c->rank_v5 = sdsl::rank_support_v5<1>(&c->bv);
  c->sel1 = sdsl::select_support_mcl<1>(&c->bv);
  c->sel0 = sdsl::select_support_mcl<0>(&c->bv);
#if QUARN_BENCH_SUX
  // sux reads words in place instead of copying it. The optional delays construction until words
  // has its final contents and address.
  c->rank9sel.emplace(c->words.data(), bits);
  // 3: the largest subinventories sux suggests (0 to 3), its fastest setting.
  c->simple_select.emplace(c->words.data(), bits, 3);
  c->simple_select_zero.emplace(c->words.data(), bits, 3);
#endif
#if QUARN_BENCH_PASTA
  c->pasta_bv = pasta::BitVector(bits, false);
  // The first data() gives a view of the vector's words and the second its raw pointer. As with
  // sdsl, the copy must precede the rank and select directory built on the next line.
  std::memcpy(c->pasta_bv.data().data(), c->words.data(), c->words.size() * 8);
  c->pasta_flat.emplace(c->pasta_bv);
#endif
#else
  c->quarn = quarn::bitvec::BitVector(c->words, bits);
#endif
  // Bounds keep the dependent-chain variants (k ^ 1) in range as well.
  c->positions = random_below(batch, bits & ~std::uint64_t{1}, 21);
  // With ones = 5 the bound is 4, so k is at most 3 and k ^ 1 stays below 5; a bound of 5 would
  // admit k = 4, which flips to 5, one past the last valid index. The subtraction is unsigned, so
  // the data must hold at least two ones, and two zeros for the line below.
  c->ones_ks = random_below(batch, c->ones - 1, 22);
  c->zeros_ks = random_below(batch, bits - c->ones - 1, 23);
  return c;
}

// Independent queries: the throughput a batch of lookups sees.
template <class F>
Batch each(const std::vector<std::uint64_t>& qs, F f) {
  // The queries are captured by reference and f by value. The vector belongs to the Case, which
  // must therefore outlive the returned batch; the Prepare function made by reg holds the handle
  // that owns it.
  return [&qs, f] {
    std::uint64_t sum = 0;
    // Adding up the answers makes them part of the returned checksum, so the compiler cannot drop
    // the lookups. Wraparound in the unsigned sum does no harm.
    for (std::uint64_t q : qs) sum += f(q);
    return sum;
  };
}

// Dependent queries: each argument depends on the previous answer, so the
// time per query is its latency (the out-of-cache rows compare it with one
// random memory access).
template <class F>
Batch chain(const std::vector<std::uint64_t>& qs, F f) {
  return [&qs, f] {
    std::uint64_t prev = 0;
    // The low bit of the last answer decides whether q is flipped: for q = 6, an answer of 12
    // leaves 6 and an answer of 13 gives 7. The processor needs that answer before it knows the
    // next argument, while the access pattern stays random. The first query runs unchanged because
    // prev starts at 0.
    for (std::uint64_t q : qs) prev = f(q ^ (prev & 1));
    return prev;
  };
}

}  // namespace

// Registers the benchmarks of one part for three sizes times three densities. Nothing is generated
// here: the lambdas build a case when one of its benchmarks first asks for it. The parts meet
// again only through names, so an operation or implementation name changed in one branch must also
// change in the rows that refer to it.
void QUARN_BENCH_PART(register_bitvec)() {
  const Config& cfg = config();
#if !QUARN_BENCH_PEERS
  kernel_lines().push_back(std::string(QUARN_BENCH_IMPL) + " rows (core " +
                           (std::string(QUARN_BENCH_IMPL) == "quarn" ? "as it ships: x86-64-v2, kernels chosen at run time"
                                                                     : "compiled with -march=native") +
                           "): select kernel " + quarn::broadword::select_kernel_name() + ", decoding kernel " +
                           quarn::broadword::decode_kernel_name());
#endif
  for (std::uint64_t bits : {cfg.small_bits, cfg.mid_bits, cfg.large_bits}) {
    // This compares values, not positions in the list, so any size configured equal to large_bits
    // is treated as the large case too.
    const bool large = bits == cfg.large_bits;
    // Ones are rare at 0.01 and zeros are rare at 0.99, so select1 and select0 each meet a sparse,
    // a balanced and a dense input.
    for (double density : {0.5, 0.01, 0.99}) {
      char dens[16];
      // Density 0.5 becomes "d0.50", which fits the buffer with its terminator. The summary
      // heading later uses dens + 1 to skip the letter and print 0.50.
      std::snprintf(dens, sizeof dens, "d%.2f", density);
      const std::string prefix = "bv/" + pow2(bits) + "/" + dens + "/";
      // Captures are by value, cfg included, because the lambda runs after this function has
      // returned. The benchmarks registered for this size and density share the one handle, so
      // they query the same structures.
      auto data = lazy<std::shared_ptr<Case>>([bits, density, cfg] { return make_case(bits, density, cfg.batch); });
      const auto n = static_cast<double>(cfg.batch);
      // make turns a Case into a batch. The outer lambda may capture by reference as it is used
      // within this loop pass, but the inner one is stored by the benchmark and so copies data and
      // make.
      const auto reg = [&](const std::string& op, const std::string& impl, auto make) {
        add(prefix + op + "/" + impl, n, [data, make] { return Prepared{make(*data->get())}; });
      };
      // Construction from packed words, per bit: the copy into the structure,
      // the rank directory and the select samples of both kinds. The large
      // case gets fresh memory every time (first-touch cost included, on the
      // allocator's pages of each library); the small one recycles the heap.
      const int build_iters = large ? 1 : 0;
      // The item count is the number of bits, so per_op becomes seconds per bit: a build of 2^20
      // bits taking 1 ms reports about 0.95 ns. A build_iters of 0 selects the ordinary timed
      // registration.
      const auto reg_build = [&](const std::string& impl, auto make) {
        Prepare p = [data, make] { return Prepared{make(*data->get())}; };
        if (build_iters)
          add_fixed(prefix + "build/" + impl, static_cast<double>(bits), build_iters, p);
        else
          add(prefix + "build/" + impl, static_cast<double>(bits), p);
      };
      (void)large;
      (void)reg_build;
#if QUARN_BENCH_PEERS
      // Ranks are 0-based in sux and 1-based in pasta and sdsl.
      reg("rank1", "sdsl_rank_v", [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.rank_v(i); }); });
      reg("rank1", "sdsl_rank_v5", [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.rank_v5(i); }); });
      // k = 0 asks for the first one, hence k + 1. The largest k, after a possible flip in a
      // chain, is ones - 1, which becomes ones, the last rank sdsl accepts.
      reg("select1", "sdsl_mcl", [](Case& c) { return each(c.ones_ks, [&c](std::uint64_t k) { return c.sel1(k + 1); }); });
      reg("select0", "sdsl_mcl", [](Case& c) { return each(c.zeros_ks, [&c](std::uint64_t k) { return c.sel0(k + 1); }); });
      reg("get", "sdsl_bv", [](Case& c) {
        return each(c.positions, [&c](std::uint64_t i) { return std::uint64_t{c.bv[i]}; });
      });
      reg("rank1_latency", "sdsl_rank_v", [](Case& c) {
        return chain(c.positions, [&c](std::uint64_t i) { return c.rank_v(i); });
      });
      reg("rank1_latency", "sdsl_rank_v5", [](Case& c) {
        return chain(c.positions, [&c](std::uint64_t i) { return c.rank_v5(i); });
      });
      reg("select1_latency", "sdsl_mcl", [](Case& c) {
        return chain(c.ones_ks, [&c](std::uint64_t k) { return c.sel1(k + 1); });
      });
#if QUARN_BENCH_SUX
      reg("select1", "sux_rank9sel", [](Case& c) {
        return each(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.rank9sel->select(k)}; });
      });
      reg("select1", "sux_simple", [](Case& c) {
        return each(c.ones_ks, [&c](std::uint64_t k) { return c.simple_select->select(k); });
      });
      reg("select0", "sux_simple", [](Case& c) {
        return each(c.zeros_ks, [&c](std::uint64_t k) { return c.simple_select_zero->selectZero(k); });
      });
      reg("select1_latency", "sux_rank9sel", [](Case& c) {
        return chain(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.rank9sel->select(k)}; });
      });
      reg("select1_latency", "sux_simple", [](Case& c) {
        return chain(c.ones_ks, [&c](std::uint64_t k) { return c.simple_select->select(k); });
      });
      reg("select0_latency", "sux_simple", [](Case& c) {
        return chain(c.zeros_ks, [&c](std::uint64_t k) { return c.simple_select_zero->selectZero(k); });
      });
#endif
#if QUARN_BENCH_PASTA
      reg("select1", "pasta_flat", [](Case& c) {
        return each(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select1(k + 1)}; });
      });
      reg("select0", "pasta_flat", [](Case& c) {
        return each(c.zeros_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select0(k + 1)}; });
      });
      reg("select1_latency", "pasta_flat", [](Case& c) {
        return chain(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select1(k + 1)}; });
      });
#endif
      reg_build("sdsl_v_mcl1", [](Case& c) -> Batch {
        // The structures are locals, so an iteration pays for allocation, zero fill, copy, index
        // construction and release. The Case supplies just the source words and the length.
        return [&c] {
          sdsl::bit_vector b(c.bits, 0);
          std::memcpy(b.data(), c.words.data(), c.words.size() * 8);
          sdsl::rank_support_v<1> r(&b);
          sdsl::select_support_mcl<1> s1(&b);
          // Total ones plus the position of the first one: a cheap result that depends on both
          // supports, so their construction cannot be optimised away. s1(1) needs at least one set
          // bit.
          return r(c.bits) + s1(1);
        };
      });
      // The same build with select0 added, the closer match to quarn's constructor, which prepares
      // both kinds of select.
      reg_build("sdsl_v_mcl1_mcl0", [](Case& c) -> Batch {
        return [&c] {
          sdsl::bit_vector b(c.bits, 0);
          std::memcpy(b.data(), c.words.data(), c.words.size() * 8);
          sdsl::rank_support_v<1> r(&b);
          sdsl::select_support_mcl<1> s1(&b);
          sdsl::select_support_mcl<0> s0(&b);
          return r(c.bits) + s1(1) + s0(1);
        };
      });
      // The quarn branch spells out this same text for its own note, and the two must stay equal
      // for the space figures to share a section.
      const std::string space = "space, bits per data bit (rank + select1 + select0)";
      add_info(prefix + "space/sdsl", [data] {
        Case& c = *data->get();
        const auto b = static_cast<double>(c.bits);
        // The batch does no work; the figures are computed while preparing and travel as counters.
        // Sizes are in bytes, hence the factor 8: 163840 bytes for 2^20 bits gives 1.25 bits per
        // bit, the data itself included.
        return Prepared{[] { return std::uint64_t{0}; },
                        {{"bits_per_bit", 8.0 * static_cast<double>(sdsl::size_in_bytes(c.bv) + sdsl::size_in_bytes(c.rank_v) +
                                                                     sdsl::size_in_bytes(c.sel1) + sdsl::size_in_bytes(c.sel0)) / b},
                         {"bits_per_bit_v5", 8.0 * static_cast<double>(sdsl::size_in_bytes(c.bv) + sdsl::size_in_bytes(c.rank_v5) +
                                                                        sdsl::size_in_bytes(c.sel1) + sdsl::size_in_bytes(c.sel0)) / b}}};
      });
#if QUARN_BENCH_SUX
      add_info(prefix + "space/sux", [data] {
        Case& c = *data->get();
        const auto b = static_cast<double>(c.bits);
        // sux reports its sizes in bits, so no factor 8 is applied to them. Its structures merely
        // point to the bits, so the words are added here to make the totals comparable with
        // libraries that own their vector.
        const double words = 64.0 * static_cast<double>(c.words.size());
        const auto one = static_cast<double>(c.simple_select->bitCount());
        const auto zero = static_cast<double>(c.simple_select_zero->bitCount());
        // SimpleSelect has no rank counts, so a temporary Rank9 is built just to be measured and
        // added to that total. Rank9Sel contains its own counts and does not get this term.
        const auto rank9 = static_cast<double>(sux::bits::Rank9<>(c.words.data(), c.bits).bitCount());
        return Prepared{[] { return std::uint64_t{0}; },
                        {{"rank9sel", (words + static_cast<double>(c.rank9sel->bitCount()) + zero) / b},
                         {"rank9_simple", (words + rank9 + one + zero) / b}}};
      });
      notes().push_back({space, "sux Rank9 + SimpleSelect + SimpleSelectZero, " + pow2(bits) + " " + dens,
                         prefix + "space/sux", "rank9_simple", "bits"});
      notes().push_back({space, "sux Rank9Sel + SimpleSelectZero, " + pow2(bits) + " " + dens, prefix + "space/sux",
                         "rank9sel", "bits"});
#endif
#if QUARN_BENCH_PASTA
      add_info(prefix + "space/pasta", [data] {
        Case& c = *data->get();
        using Flat = pasta::FlatRankSelect<pasta::OptimizedFor::DONT_CARE>;
        using Rank = pasta::FlatRank<pasta::OptimizedFor::DONT_CARE>;
        // The select samples' own count leaves out the rank directory they share.
        const auto bytes = c.pasta_bv.space_usage() + c.pasta_flat->Flat::space_usage() + c.pasta_flat->Rank::space_usage();
        return Prepared{[] { return std::uint64_t{0}; },
                        {{"bits_per_bit", 8.0 * static_cast<double>(bytes) / static_cast<double>(c.bits)}}};
      });
      notes().push_back({space, "pasta bit_vector + flat_rank_select, " + pow2(bits) + " " + dens,
                         prefix + "space/pasta", "bits_per_bit", "bits"});
#endif
      notes().push_back({space, "sdsl bit_vector + rank_v + mcl<1> + mcl<0>, " + pow2(bits) + " " + dens,
                         prefix + "space/sdsl", "bits_per_bit", "bits"});
      // Reads the second counter of the same space/sdsl benchmark, the variant with the smaller
      // rank directory.
      notes().push_back({space, "sdsl bit_vector + rank_v5 + mcl<1> + mcl<0>, " + pow2(bits) + " " + dens,
                         prefix + "space/sdsl", "bits_per_bit_v5", "bits"});
#else
      // quarn's queries, in this part's build of the core.
      const std::string impl = QUARN_BENCH_IMPL;
      reg("rank1", impl, [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.quarn.rank1(i); }); });
      reg("select1", impl, [](Case& c) {
        // The result is dereferenced without a check, which relies on k being below the number of
        // ones; the bounds set in make_case guarantee that, for the flipped k of the chained
        // variant as well.
        return each(c.ones_ks, [&c](std::uint64_t k) { return *c.quarn.select1(k); });
      });
      reg("select0", impl, [](Case& c) {
        return each(c.zeros_ks, [&c](std::uint64_t k) { return *c.quarn.select0(k); });
      });
      reg("get", impl, [](Case& c) {
        return each(c.positions, [&c](std::uint64_t i) { return std::uint64_t{c.quarn.get(i)}; });
      });
      reg("rank1_latency", impl, [](Case& c) {
        return chain(c.positions, [&c](std::uint64_t i) { return c.quarn.rank1(i); });
      });
      reg("select1_latency", impl, [](Case& c) {
        return chain(c.ones_ks, [&c](std::uint64_t k) { return *c.quarn.select1(k); });
      });
      reg("select0_latency", impl, [](Case& c) {
        return chain(c.zeros_ks, [&c](std::uint64_t k) { return *c.quarn.select0(k); });
      });
#if !defined(QUARN_BENCH_PART_NATIVE)
      reg_build("quarn", [](Case& c) -> Batch {
        return [&c] {
          // One constructor call covers the bits, the rank directory and both select indexes.
          // Returning count_ones() ties the checksum to the new object.
          quarn::bitvec::BitVector v(c.words, c.bits);
          return v.count_ones();
        };
      });
      add_info(prefix + "space/quarn", [data] {
        Case& c = *data->get();
        const double per = 8.0 * static_cast<double>(c.quarn.size_in_bytes()) / static_cast<double>(c.bits);
        return Prepared{[] { return std::uint64_t{0}; }, {{"bits_per_bit", per}}};
      });
      // The summary: quarn beside each peer and beside quarn's core compiled
      // with -march=native (the cost of run-time dispatch). Names of parts
      // not built are skipped.
      const std::string section = "bit vector, " + pow2(bits) + " bits (" + (large ? "out of cache" : bits == cfg.small_bits ? "in cache" : "in the last-level cache at most") +
                                  "), density " + (dens + 1);
      // refs is taken by value because it is extended and rewritten here. Callers pass short
      // implementation names, and the label of the operation is separate from op, the part used in
      // benchmark names.
      const auto row = [&](const std::string& label, const std::string& op,
                           std::vector<std::pair<std::string, std::string>> refs, bool vs_latency = false) {
        // Appended before the loop so that it receives the prefix too. For op "rank1" the loop
        // turns "sdsl_rank_v" into "bv/2^20/d0.50/rank1/sdsl_rank_v", which must match the
        // registered name exactly.
        refs.push_back({"quarn core, -march=native", "quarn_native"});
        for (auto& r : refs) r.second = prefix + op + "/" + r.second;
        rows().push_back({section, label, prefix + op + "/quarn", refs, "ns", 1e9, vs_latency, true});
      };
      // Passing large as the last argument prints the comparison with one random memory access for
      // the out-of-cache size and leaves it out for the others.
      row("rank1", "rank1", {{"sdsl rank_support_v", "sdsl_rank_v"}, {"sdsl rank_support_v5", "sdsl_rank_v5"}},
          large);
      row("rank1, dependent chain", "rank1_latency",
          {{"sdsl rank_support_v", "sdsl_rank_v"}, {"sdsl rank_support_v5", "sdsl_rank_v5"}}, large);
      row("select1", "select1",
          {{"sux SimpleSelect", "sux_simple"},
           {"sux Rank9Sel", "sux_rank9sel"},
           {"pasta flat_rank_select", "pasta_flat"},
           {"sdsl select_support_mcl<1>", "sdsl_mcl"}},
          large);
      row("select1, dependent chain", "select1_latency",
          {{"sux SimpleSelect", "sux_simple"},
           {"sux Rank9Sel", "sux_rank9sel"},
           {"pasta flat_rank_select", "pasta_flat"},
           {"sdsl select_support_mcl<1>", "sdsl_mcl"}},
          large);
      row("select0", "select0",
          {{"sux SimpleSelectZero", "sux_simple"},
           {"pasta flat_rank_select", "pasta_flat"},
           {"sdsl select_support_mcl<0>", "sdsl_mcl"}},
          large);
      // sux is the sole peer here because the sdsl and pasta branches register no select0_latency
      // benchmark.
      row("select0, dependent chain", "select0_latency", {{"sux SimpleSelectZero", "sux_simple"}}, large);
      row("get", "get", {{"sdsl bit_vector[i]", "sdsl_bv"}}, large);
      // Pushed directly instead of through row, which would add a quarn_native reference: the
      // native part registers no build benchmark.
      rows().push_back({section, "build, per bit", prefix + "build/quarn",
                        {{"sdsl bv + rank_v + mcl<1>", prefix + "build/sdsl_v_mcl1"},
                         {"sdsl bv + rank_v + mcl<1> + mcl<0>", prefix + "build/sdsl_v_mcl1_mcl0"}},
                        "ns", 1e9, false, true});
      notes().push_back({"space, bits per data bit (rank + select1 + select0)", "quarn, " + pow2(bits) + " " + dens,
                         prefix + "space/quarn", "bits_per_bit", "bits"});
#endif
#endif
    }
  }
}

}  // namespace bench
