// Bit vector: rank1, select1, select0 and get with random queries, and
// construction per bit, against sdsl's bit_vector with rank_support_v,
// rank_support_v5 and select_support_mcl, and (where bench/install-deps
// unpacked them) sux's Rank9Sel, SimpleSelect and SimpleSelectZero and
// pasta's flat_rank_select. sux is used with its plain (malloc) allocation.
#include <sdsl/bit_vectors.hpp>
#include <sdsl/rank_support_v.hpp>
#include <sdsl/rank_support_v5.hpp>
#include <sdsl/select_support_mcl.hpp>

#include <cstring>
#include <memory>
#include <optional>

#if QUARN_BENCH_SUX
#include <sux/bits/Rank9Sel.hpp>
#include <sux/bits/SimpleSelect.hpp>
#include <sux/bits/SimpleSelectZero.hpp>
#endif
#if QUARN_BENCH_PASTA
#include <pasta/bit_vector/bit_vector.hpp>
#include <pasta/bit_vector/support/flat_rank_select.hpp>
#endif

#include "common.hpp"
#include "core/bitvec.hpp"

namespace bench {
namespace {

using quarn::bitvec::BitVector;

// Everything one (size, density) case needs; built once, in place, because
// sdsl's supports keep a pointer to their bit_vector.
struct Case {
  std::vector<std::uint64_t> words;
  std::uint64_t bits = 0, ones = 0;
  BitVector quarn;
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
  std::vector<std::uint64_t> positions, ones_ks, zeros_ks;
};

std::shared_ptr<Case> make_case(std::uint64_t bits, double density, std::size_t batch) {
  auto c = std::make_shared<Case>();
  c->bits = bits;
  c->words = random_words(bits, density, 11 + static_cast<std::uint64_t>(density * 1000) + bits);
  c->quarn = BitVector(c->words, bits);
  c->ones = c->quarn.count_ones();
  c->bv = sdsl::bit_vector(bits, 0);
  std::memcpy(c->bv.data(), c->words.data(), c->words.size() * 8);
  c->rank_v = sdsl::rank_support_v<1>(&c->bv);
  c->rank_v5 = sdsl::rank_support_v5<1>(&c->bv);
  c->sel1 = sdsl::select_support_mcl<1>(&c->bv);
  c->sel0 = sdsl::select_support_mcl<0>(&c->bv);
#if QUARN_BENCH_SUX
  c->rank9sel.emplace(c->words.data(), bits);
  // 3: the largest subinventories sux suggests (0 to 3), its fastest setting.
  c->simple_select.emplace(c->words.data(), bits, 3);
  c->simple_select_zero.emplace(c->words.data(), bits, 3);
#endif
#if QUARN_BENCH_PASTA
  c->pasta_bv = pasta::BitVector(bits, false);
  std::memcpy(c->pasta_bv.data().data(), c->words.data(), c->words.size() * 8);
  c->pasta_flat.emplace(c->pasta_bv);
#endif
  // Bounds keep the dependent-chain variants (k ^ 1) in range as well.
  c->positions = random_below(batch, bits & ~std::uint64_t{1}, 21);
  c->ones_ks = random_below(batch, c->ones - 1, 22);
  c->zeros_ks = random_below(batch, bits - c->ones - 1, 23);
  return c;
}

// Independent queries: the throughput a batch of lookups sees.
template <class F>
Batch each(const std::vector<std::uint64_t>& qs, F f) {
  return [&qs, f] {
    std::uint64_t sum = 0;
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
    for (std::uint64_t q : qs) prev = f(q ^ (prev & 1));
    return prev;
  };
}

}  // namespace

void register_bitvec() {
  const Config& cfg = config();
  for (std::uint64_t bits : {cfg.small_bits, cfg.large_bits}) {
    const bool large = bits == cfg.large_bits;
    for (double density : {0.5, 0.01, 0.99}) {
      char dens[16];
      std::snprintf(dens, sizeof dens, "d%.2f", density);
      const std::string prefix = "bv/" + pow2(bits) + "/" + dens + "/";
      const std::string section = "bit vector, " + pow2(bits) + " bits (" + (large ? "out of" : "in") +
                                  " cache), density " + (dens + 1);
      auto data = lazy<std::shared_ptr<Case>>([bits, density, cfg] { return make_case(bits, density, cfg.batch); });
      const auto n = static_cast<double>(cfg.batch);
      const auto reg = [&](const std::string& op, const std::string& impl, auto make) {
        add(prefix + op + "/" + impl, n, [data, make] { return Prepared{make(*data->get())}; });
      };

      reg("rank1", "quarn", [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.quarn.rank1(i); }); });
      reg("rank1", "sdsl_rank_v", [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.rank_v(i); }); });
      reg("rank1", "sdsl_rank_v5", [](Case& c) { return each(c.positions, [&c](std::uint64_t i) { return c.rank_v5(i); }); });
      reg("select1", "quarn", [](Case& c) {
        return each(c.ones_ks, [&c](std::uint64_t k) { return *c.quarn.select1(k); });
      });
      reg("select1", "sdsl_mcl", [](Case& c) { return each(c.ones_ks, [&c](std::uint64_t k) { return c.sel1(k + 1); }); });
      reg("select0", "quarn", [](Case& c) {
        return each(c.zeros_ks, [&c](std::uint64_t k) { return *c.quarn.select0(k); });
      });
      reg("select0", "sdsl_mcl", [](Case& c) { return each(c.zeros_ks, [&c](std::uint64_t k) { return c.sel0(k + 1); }); });
      reg("get", "quarn", [](Case& c) {
        return each(c.positions, [&c](std::uint64_t i) { return std::uint64_t{c.quarn.get(i)}; });
      });
      reg("get", "sdsl_bv", [](Case& c) {
        return each(c.positions, [&c](std::uint64_t i) { return std::uint64_t{c.bv[i]}; });
      });

      const auto row = [&](const std::string& label, const std::string& op,
                           std::vector<std::pair<std::string, std::string>> refs, bool vs_latency = false) {
        for (auto& r : refs) r.second = prefix + op + "/" + r.second;
        rows().push_back({section, label, prefix + op + "/quarn", refs, "ns", 1e9, vs_latency, true});
      };
      row("rank1", "rank1", {{"sdsl rank_support_v", "sdsl_rank_v"}, {"sdsl rank_support_v5", "sdsl_rank_v5"}},
          large);
      if (large) {
        reg("rank1_latency", "quarn", [](Case& c) {
          return chain(c.positions, [&c](std::uint64_t i) { return c.quarn.rank1(i); });
        });
        reg("rank1_latency", "sdsl_rank_v", [](Case& c) {
          return chain(c.positions, [&c](std::uint64_t i) { return c.rank_v(i); });
        });
        reg("rank1_latency", "sdsl_rank_v5", [](Case& c) {
          return chain(c.positions, [&c](std::uint64_t i) { return c.rank_v5(i); });
        });
        row("rank1, dependent chain", "rank1_latency",
            {{"sdsl rank_support_v", "sdsl_rank_v"}, {"sdsl rank_support_v5", "sdsl_rank_v5"}}, true);
      }
      // Peers of select: sux and pasta, where unpacked. Ranks are 0-based in
      // sux and 1-based in pasta (as in sdsl).
      std::vector<std::pair<std::string, std::string>> sel1_refs{{"sdsl select_support_mcl<1>", "sdsl_mcl"}};
      std::vector<std::pair<std::string, std::string>> sel0_refs{{"sdsl select_support_mcl<0>", "sdsl_mcl"}};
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
      sel1_refs.push_back({"sux Rank9Sel", "sux_rank9sel"});
      sel1_refs.push_back({"sux SimpleSelect", "sux_simple"});
      sel0_refs.push_back({"sux SimpleSelectZero", "sux_simple"});
#endif
#if QUARN_BENCH_PASTA
      reg("select1", "pasta_flat", [](Case& c) {
        return each(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select1(k + 1)}; });
      });
      reg("select0", "pasta_flat", [](Case& c) {
        return each(c.zeros_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select0(k + 1)}; });
      });
      sel1_refs.push_back({"pasta flat_rank_select", "pasta_flat"});
      sel0_refs.push_back({"pasta flat_rank_select", "pasta_flat"});
#endif
      row("select1", "select1", sel1_refs, large);
      if (large) {
        reg("select1_latency", "quarn", [](Case& c) {
          return chain(c.ones_ks, [&c](std::uint64_t k) { return *c.quarn.select1(k); });
        });
        reg("select1_latency", "sdsl_mcl", [](Case& c) {
          return chain(c.ones_ks, [&c](std::uint64_t k) { return c.sel1(k + 1); });
        });
        std::vector<std::pair<std::string, std::string>> chain_refs{{"sdsl select_support_mcl<1>", "sdsl_mcl"}};
#if QUARN_BENCH_SUX
        reg("select1_latency", "sux_rank9sel", [](Case& c) {
          return chain(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.rank9sel->select(k)}; });
        });
        reg("select1_latency", "sux_simple", [](Case& c) {
          return chain(c.ones_ks, [&c](std::uint64_t k) { return c.simple_select->select(k); });
        });
        chain_refs.push_back({"sux Rank9Sel", "sux_rank9sel"});
        chain_refs.push_back({"sux SimpleSelect", "sux_simple"});
#endif
#if QUARN_BENCH_PASTA
        reg("select1_latency", "pasta_flat", [](Case& c) {
          return chain(c.ones_ks, [&c](std::uint64_t k) { return std::uint64_t{c.pasta_flat->select1(k + 1)}; });
        });
        chain_refs.push_back({"pasta flat_rank_select", "pasta_flat"});
#endif
        row("select1, dependent chain", "select1_latency", chain_refs, true);
      }
      row("select0", "select0", sel0_refs, large);
      row("get", "get", {{"sdsl bit_vector[i]", "sdsl_bv"}}, large);

      // Construction from packed words, per bit: the copy into the structure,
      // the rank directory and the select samples of both kinds. The large
      // case gets fresh memory every time (first-touch cost included, on the
      // allocator's pages of each library); the small one recycles the heap.
      const auto build_n = static_cast<double>(bits);
      const int iters = large ? 1 : 0;
      const auto reg_build = [&](const std::string& impl, auto make) {
        Prepare p = [data, make] { return Prepared{make(*data->get())}; };
        if (iters)
          add_fixed(prefix + "build/" + impl, build_n, iters, p);
        else
          add(prefix + "build/" + impl, build_n, p);
      };
      reg_build("quarn", [](Case& c) -> Batch {
        return [&c] {
          BitVector v(c.words, c.bits);
          return v.count_ones();
        };
      });
      reg_build("sdsl_v_mcl1", [](Case& c) -> Batch {
        return [&c] {
          sdsl::bit_vector b(c.bits, 0);
          std::memcpy(b.data(), c.words.data(), c.words.size() * 8);
          sdsl::rank_support_v<1> r(&b);
          sdsl::select_support_mcl<1> s1(&b);
          return r(c.bits) + s1(1);
        };
      });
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
      rows().push_back({section, "build, per bit", prefix + "build/quarn",
                        {{"sdsl bv + rank_v + mcl<1>", prefix + "build/sdsl_v_mcl1"},
                         {"sdsl bv + rank_v + mcl<1> + mcl<0>", prefix + "build/sdsl_v_mcl1_mcl0"}},
                        "ns", 1e9, false, true});

      // Space, bits per data bit.
      add_info(prefix + "space/quarn", [data] {
        Case& c = *data->get();
        const double per = 8.0 * static_cast<double>(c.quarn.size_in_bytes()) / static_cast<double>(c.bits);
        return Prepared{[] { return std::uint64_t{0}; }, {{"bits_per_bit", per}}};
      });
      add_info(prefix + "space/sdsl", [data] {
        Case& c = *data->get();
        const auto b = static_cast<double>(c.bits);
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
        const double words = 64.0 * static_cast<double>(c.words.size());
        const auto zero = static_cast<double>(c.simple_select_zero->bitCount());
        return Prepared{[] { return std::uint64_t{0}; },
                        {{"rank9sel", (words + static_cast<double>(c.rank9sel->bitCount()) + zero) / b},
                         {"simple", (words + static_cast<double>(c.simple_select->bitCount()) + zero) / b}}};
      });
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "sux Rank9Sel + SimpleSelectZero, " + pow2(bits) + " " + dens, prefix + "space/sux", "rank9sel",
                         "bits"});
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "sux SimpleSelect + SimpleSelectZero (no rank), " + pow2(bits) + " " + dens,
                         prefix + "space/sux", "simple", "bits"});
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
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "pasta bit_vector + flat_rank_select, " + pow2(bits) + " " + dens, prefix + "space/pasta",
                         "bits_per_bit", "bits"});
#endif
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "quarn, " + pow2(bits) + " " + dens, prefix + "space/quarn", "bits_per_bit", "bits"});
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "sdsl bit_vector + rank_v + mcl<1> + mcl<0>, " + pow2(bits) + " " + dens, prefix + "space/sdsl",
                         "bits_per_bit", "bits"});
      notes().push_back({"space, bits per data bit (rank + select1 + select0)",
                         "sdsl bit_vector + rank_v5 + mcl<1> + mcl<0>, " + pow2(bits) + " " + dens,
                         prefix + "space/sdsl", "bits_per_bit_v5", "bits"});
    }
  }
}

}  // namespace bench
