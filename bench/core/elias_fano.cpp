// Elias-Fano: random get, successor search and a full sequential decode,
// against sdsl's sd_vector (its select_1 is the Elias-Fano access, rank_1
// then select_1 its successor) and, when unpacked, sux's EliasFano (rank then
// select), plus space and construction. Two distributions: uniform gaps over nearly the whole 32-bit
// range, and clustered values (runs of small gaps between rare large jumps).
//
// Compiled in three parts as bitvec.cpp is (peers with -march=native, quarn
// as it ships, quarn's core with -march=native).
#include "part.hpp"

#if QUARN_BENCH_PEERS
#include <sdsl/sd_vector.hpp>
#if QUARN_BENCH_SUX
#include <sux/bits/EliasFano.hpp>
#endif
#else
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/partitioned_elias_fano.hpp"
#endif

#include <memory>
#include <optional>

#include "common.hpp"

namespace bench {
namespace {

struct Case {
  std::vector<std::uint32_t> values;
  std::uint32_t universe = 0;
#if QUARN_BENCH_PEERS
  sdsl::sd_vector<> sd;
  sdsl::sd_vector<>::select_1_type sd_select;
  sdsl::sd_vector<>::rank_1_type sd_rank;
#if QUARN_BENCH_SUX
  std::optional<sux::bits::EliasFano<>> sux_ef;
#endif
#else
  quarn::elias_fano::EliasFano quarn;
  quarn::partitioned_elias_fano::PartitionedEliasFano pef;
#endif
  std::vector<std::uint64_t> indices;
  std::vector<std::uint32_t> probes;   // uniform below the universe
  std::vector<std::uint32_t> members;  // every other one a stored value, the others probes
};

// Strictly increasing values (sd_vector stores a set of positions).
std::vector<std::uint32_t> make_values(std::uint64_t n, bool clustered) {
  std::vector<std::uint32_t> v(n);
  auto gen = rng(clustered ? 41 : 40);
  std::uint64_t x = 0;
  // Uniform: gaps 1..2g-1 with g chosen so that the last value stays below 2^32.
  const std::uint64_t g = (std::uint64_t{1} << 32) / (n + 1) * 98 / 100;
  std::uniform_int_distribution<std::uint64_t> uniform_gap(1, 2 * g - 1);
  // Clustered: 95% gaps of 1..16, 5% jumps of up to ~40 g, about half the span.
  std::uniform_int_distribution<std::uint64_t> small_gap(1, 16), jump(1, 40 * g / 4), coin(0, 99);
  for (std::uint64_t i = 0; i < n; ++i) {
    x += clustered ? (coin(gen) < 95 ? small_gap(gen) : jump(gen)) : uniform_gap(gen);
    v[i] = static_cast<std::uint32_t>(x);
  }
  return v;
}

std::shared_ptr<Case> make_case(std::uint64_t n, bool clustered, std::size_t batch) {
  auto c = std::make_shared<Case>();
  c->values = make_values(n, clustered);
  c->universe = c->values.back() + 1;
#if QUARN_BENCH_PEERS
  c->sd = sdsl::sd_vector<>(c->values.begin(), c->values.end());
  c->sd_select = sdsl::sd_vector<>::select_1_type(&c->sd);
  c->sd_rank = sdsl::sd_vector<>::rank_1_type(&c->sd);
#if QUARN_BENCH_SUX
  c->sux_ef.emplace(std::vector<std::uint64_t>(c->values.begin(), c->values.end()), std::uint64_t{c->universe});
#endif
#else
  c->quarn = quarn::elias_fano::EliasFano(c->values, c->universe);
  c->pef = quarn::partitioned_elias_fano::PartitionedEliasFano(c->values, c->universe, 128);
#endif
  // Bound n - 1 keeps the chained variant (i ^ 1) in range.
  c->indices = random_below(batch, n - 1, 31);
  for (std::uint64_t v : random_below(batch, c->universe, 32)) c->probes.push_back(static_cast<std::uint32_t>(v));
  for (std::size_t q = 0; q < batch; ++q) c->members.push_back(q % 2 ? c->probes[q] : c->values[c->indices[q]]);
  return c;
}

#if QUARN_BENCH_PEERS
// sdsl has no bulk decode; this is the sequential decoder one writes over its
// public parts (high bits scanned word by word, low parts from the int_vector),
// the same loop as quarn's decode.
void sdsl_decode(const sdsl::sd_vector<>& sd, std::uint64_t n, std::uint32_t* out) {
  const std::uint64_t* high = sd.high.data();
  const std::uint64_t words = (sd.high.size() + 63) / 64;
  const std::uint8_t wl = sd.wl;
  std::uint64_t i = 0;
  for (std::uint64_t k = 0; k < words && i < n; ++k)
    for (std::uint64_t x = high[k]; x != 0 && i < n; x &= x - 1, ++i) {
      const std::uint64_t p = 64 * k + static_cast<std::uint64_t>(__builtin_ctzll(x));
      out[i] = static_cast<std::uint32_t>(((p - i) << wl) | sd.low[i]);
    }
}
#endif

// Sums a query over a batch (independent queries) or feeds each answer's
// low bit into the next argument (a dependent chain: its latency).
template <class Q, class F>
Batch each(const std::vector<Q>& qs, F f) {
  return [&qs, f] {
    std::uint64_t sum = 0;
    for (Q q : qs) sum += f(q);
    return sum;
  };
}
template <class Q, class F>
Batch chain(const std::vector<Q>& qs, F f) {
  return [&qs, f] {
    std::uint64_t prev = 0;
    for (Q q : qs) prev = f(static_cast<Q>(q ^ (prev & 1)));
    return prev;
  };
}

}  // namespace

void QUARN_BENCH_PART(register_elias_fano)() {
  const Config& cfg = config();
  const std::uint64_t n = cfg.ef_values;
  for (bool clustered : {false, true}) {
    const std::string dist = clustered ? "clustered" : "uniform";
    const std::string prefix = "ef/" + std::to_string(n) + "/" + dist + "/";
    auto data = lazy<std::shared_ptr<Case>>([n, clustered, cfg] { return make_case(n, clustered, cfg.batch); });
    const auto batch = static_cast<double>(cfg.batch);
    const auto reg = [&](const std::string& op, const std::string& impl, auto make) {
      add(prefix + op + "/" + impl, batch, [data, make] { return Prepared{make(*data->get())}; });
    };
#if QUARN_BENCH_PEERS
    reg("get", "sdsl_sd", [](Case& c) { return each(c.indices, [&c](std::uint64_t i) { return c.sd_select(i + 1); }); });
    reg("next_geq", "sdsl_sd", [n](Case& c) {
      return each(c.probes, [&c, n](std::uint32_t v) {
        const std::uint64_t r = c.sd_rank(v);
        return r + (r < n ? c.sd_select(r + 1) : 0);
      });
    });
#if QUARN_BENCH_SUX
    // Successor: rank then select; membership: the successor equals v.
    reg("get", "sux_ef", [](Case& c) { return each(c.indices, [&c](std::uint64_t i) { return c.sux_ef->select(i); }); });
    reg("get_latency", "sux_ef", [](Case& c) {
      return chain(c.indices, [&c](std::uint64_t i) { return c.sux_ef->select(i); });
    });
    reg("next_geq", "sux", [n](Case& c) {
      return each(c.probes, [&c, n](std::uint32_t v) {
        const std::uint64_t r = c.sux_ef->rank(v);
        return r + (r < n ? c.sux_ef->select(r) : 0);
      });
    });
    reg("next_geq_latency", "sux", [n](Case& c) {
      return chain(c.probes, [&c, n](std::uint32_t v) {
        const std::uint64_t r = c.sux_ef->rank(v);
        return r + (r < n ? c.sux_ef->select(r) : 0);
      });
    });
    reg("contains", "sux", [n](Case& c) {
      return each(c.members, [&c, n](std::uint32_t v) {
        const std::uint64_t r = c.sux_ef->rank(v);
        return std::uint64_t{r < n && c.sux_ef->select(r) == v};
      });
    });
#endif
    reg("decode", "sdsl_sd", [n](Case& c) -> Batch {
      return [&c, n] {
        // Allocated each time, as quarn's decode returns a new vector.
        std::vector<std::uint32_t> v(n);
        sdsl_decode(c.sd, n, v.data());
        return std::uint64_t{v.back()};
      };
    });
    reg("decode", "sdsl_select_loop", [n](Case& c) -> Batch {
      return [&c, n] {
        std::vector<std::uint32_t> v(n);
        for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(c.sd_select(i + 1));
        return std::uint64_t{v.back()};
      };
    });
    add_fixed(prefix + "build/sdsl_sd", static_cast<double>(n), 5, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        sdsl::sd_vector<> s(c.values.begin(), c.values.end());
        return static_cast<std::uint64_t>(s.size());
      }};
    });
    add_info(prefix + "space/peers", [data, n] {
      Case& c = *data->get();
      const auto per = [n](double bits) { return bits / static_cast<double>(n); };
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem_sdsl", per(8.0 * static_cast<double>(sdsl::size_in_bytes(c.sd)))},
#if QUARN_BENCH_SUX
                       {"bits_per_elem_sux", per(static_cast<double>(c.sux_ef->bitCount()))}
#endif
                      }};
    });
    const std::string space = "space, bits per value";
    notes().push_back({space, "sdsl sd_vector (with its select_1 and select_0), " + dist, prefix + "space/peers",
                       "bits_per_elem_sdsl", "bits"});
    notes().push_back({space, "sux EliasFano, " + dist, prefix + "space/peers", "bits_per_elem_sux", "bits"});
#else
    const std::string impl = QUARN_BENCH_IMPL;
    reg("get", impl, [](Case& c) { return each(c.indices, [&c](std::uint64_t i) { return std::uint64_t{c.quarn.get(i).value()}; }); });
    reg("get_latency", impl, [](Case& c) {
      return chain(c.indices, [&c](std::uint64_t i) { return std::uint64_t{c.quarn.get(i).value()}; });
    });
    reg("next_geq", impl, [](Case& c) {
      return each(c.probes, [&c](std::uint32_t v) {
        const auto s = c.quarn.next_geq(v);
        return s.index + s.value;
      });
    });
    reg("next_geq_latency", impl, [](Case& c) {
      return chain(c.probes, [&c](std::uint32_t v) {
        const auto s = c.quarn.next_geq(v);
        return s.index + s.value;
      });
    });
    // Membership as `v in ef` and contains_many answer it on a built
    // sequence: the successor, compared with v (contains() is the scan kept
    // for sequences whose parts disagree).
    reg("contains", impl, [n](Case& c) {
      return each(c.members, [&c, n](std::uint32_t v) {
        const auto s = c.quarn.next_geq(v);
        return std::uint64_t{s.index < n && s.value == v};
      });
    });
    reg("get", impl + "_partitioned", [](Case& c) {
      return each(c.indices, [&c](std::uint64_t i) { return std::uint64_t{c.pef.get(i).value()}; });
    });
    reg("get_latency", impl + "_partitioned", [](Case& c) {
      return chain(c.indices, [&c](std::uint64_t i) { return std::uint64_t{c.pef.get(i).value()}; });
    });
    reg("next_geq", impl + "_partitioned", [](Case& c) {
      return each(c.probes, [&c](std::uint32_t v) {
        const auto s = c.pef.next_geq(v);
        return s.index + s.value;
      });
    });
    reg("next_geq_latency", impl + "_partitioned", [](Case& c) {
      return chain(c.probes, [&c](std::uint32_t v) {
        const auto s = c.pef.next_geq(v);
        return s.index + s.value;
      });
    });
    reg("contains", impl + "_partitioned", [n](Case& c) {
      return each(c.members, [&c, n](std::uint32_t v) {
        const auto s = c.pef.next_geq(v);
        return std::uint64_t{s.index < n && s.value == v};
      });
    });
#if !defined(QUARN_BENCH_PART_NATIVE)
    reg("decode", "quarn", [](Case& c) -> Batch {
      return [&c] {
        auto out = c.quarn.decode();
        return std::uint64_t{out.value().back()};
      };
    });
    add_fixed(prefix + "build/quarn", static_cast<double>(n), 5, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        quarn::elias_fano::EliasFano e(c.values, c.universe);
        return e.len();
      }};
    });
    add_info(prefix + "space/quarn", [data, n] {
      Case& c = *data->get();
      const auto per = [n](std::size_t bytes) { return 8.0 * static_cast<double>(bytes) / static_cast<double>(n); };
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem", per(c.quarn.size_in_bytes())},
                       {"bits_per_elem_partitioned", per(c.pef.size_in_bytes())},
                       {"low_bits", static_cast<double>(c.quarn.l())}}};
    });
    const std::string section = "Elias-Fano, " + std::to_string(n) + " values, " + dist;
    const auto row = [&](const std::string& label, const std::string& op, const std::string& quarn_impl,
                         std::vector<std::pair<std::string, std::string>> refs, bool target = true) {
      refs.push_back({"quarn core, -march=native", quarn_impl + "_native"});
      for (auto& r : refs) r.second = prefix + op + "/" + r.second;
      rows().push_back({section, label, prefix + op + "/" + quarn_impl, refs, "ns", 1e9, false, target});
    };
    // quarn_impl "quarn" gives the native row "quarn_native".
    row("get(i), random i", "get", "quarn", {{"sux EliasFano select", "sux_ef"}, {"sdsl sd_vector select_1", "sdsl_sd"}});
    row("get(i), dependent chain", "get_latency", "quarn", {{"sux EliasFano select", "sux_ef"}});
    row("next_geq(v), random v", "next_geq", "quarn",
        {{"sux EliasFano rank + select", "sux"}, {"sdsl sd_vector rank_1 + select_1", "sdsl_sd"}});
    row("next_geq(v), dependent chain", "next_geq_latency", "quarn", {{"sux EliasFano rank + select", "sux"}});
    row("contains(v), v a member half the time", "contains", "quarn", {{"sux EliasFano rank + select", "sux"}});
    // PartitionedEliasFano beside sux's (unpartitioned) EliasFano, the
    // structure with the same queries.
    const auto partitioned = [&](const std::string& label, const std::string& op, const std::string& sux) {
      rows().push_back({section, "partitioned " + label + " (block 128)", prefix + op + "/quarn_partitioned",
                        {{sux == "sux_ef" ? "sux EliasFano select" : "sux EliasFano rank + select", prefix + op + "/" + sux},
                         {"quarn core, -march=native", prefix + op + "/quarn_native_partitioned"}},
                        "ns", 1e9, false, true});
    };
    partitioned("get(i)", "get", "sux_ef");
    partitioned("get(i), dependent chain", "get_latency", "sux_ef");
    partitioned("next_geq(v)", "next_geq", "sux");
    partitioned("next_geq(v), dependent chain", "next_geq_latency", "sux");
    partitioned("contains(v)", "contains", "sux");
    rows().push_back({section, "decode all, per value", prefix + "decode/quarn",
                      {{"sdsl sd_vector, word scan", prefix + "decode/sdsl_sd"},
                       {"sdsl sd_vector, select_1 loop", prefix + "decode/sdsl_select_loop"}},
                      "ns", 1e9, false, true});
    rows().push_back({section, "build, per value", prefix + "build/quarn",
                      {{"sdsl sd_vector(begin, end)", prefix + "build/sdsl_sd"}}, "ns", 1e9, false, true});
    const std::string space = "space, bits per value";
    notes().push_back({space, "quarn EliasFano, " + dist, prefix + "space/quarn", "bits_per_elem", "bits"});
    notes().push_back({space, "quarn PartitionedEliasFano (block 128), " + dist, prefix + "space/quarn",
                       "bits_per_elem_partitioned", "bits"});
#endif
#endif
  }
}

}  // namespace bench
