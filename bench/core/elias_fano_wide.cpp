// Elias-Fano of 64-bit values: random get, successor search and membership
// of quarn's EliasFano64 against sux's EliasFano (64-bit natively: rank then
// select), plus space, on values spread over a 2^40 and a 2^62 span.
//
// Compiled in three parts as elias_fano.cpp is (sux with -march=native,
// quarn as it ships, quarn's core with -march=native).
#include "part.hpp"

#if QUARN_BENCH_PEERS
#if QUARN_BENCH_SUX
#include <sux/bits/EliasFano.hpp>
#endif
#else
#include "core/sequences/elias_fano.hpp"
#endif

#include <memory>
#include <optional>

#include "common.hpp"

namespace bench {
namespace {

// Each compiled part holds just its own structure beside the shared data. The parts pass the same
// fixed seeds, so they ask the same queries of the same values. The anonymous namespace lets the
// differing layouts coexist in one program.
struct WideCase {
  std::vector<std::uint64_t> values;
  std::uint64_t universe = 0;
#if QUARN_BENCH_PEERS
#if QUARN_BENCH_SUX
  std::optional<sux::bits::EliasFano<>> sux_ef;
#endif
#else
  quarn::elias_fano::EliasFano64 quarn;
#endif
  std::vector<std::uint64_t> indices;
  std::vector<std::uint64_t> probes;   // uniform over the span
  std::vector<std::uint64_t> members;  // every other one a stored value, the others probes
};

// n strictly increasing values with uniform gaps, the last below 2^span_bits.
std::vector<std::uint64_t> make_wide_values(std::uint64_t n, unsigned span_bits) {
  std::vector<std::uint64_t> v(n);
  auto gen = rng(60 + span_bits);
  // g is the mean gap: a uniform draw from 1 to 2g - 1 averages g, and the 2 % held back leaves
  // room for the random total. For n = 1,000,000 and 40 bits, g is 1,077,519. Dividing before
  // multiplying by 98 keeps the product within 64 bits at large n. g must be at least 1, or 2 * g
  // - 1 wraps.
  const std::uint64_t g = (std::uint64_t{1} << span_bits) / (n + 1) * 98 / 100;
  std::uniform_int_distribution<std::uint64_t> gap(1, 2 * g - 1);
  std::uint64_t x = 0;
  // Every gap is at least 1, so the running sum is strictly increasing.
  for (std::uint64_t i = 0; i < n; ++i) v[i] = x += gap(gen);
  return v;
}

std::shared_ptr<WideCase> make_wide_case(std::uint64_t n, unsigned span_bits, std::size_t batch) {
  auto c = std::make_shared<WideCase>();
  c->values = make_wide_values(n, span_bits);
  // The universe is exclusive, one past the last value. back() needs n to be at least 1.
  c->universe = c->values.back() + 1;
#if QUARN_BENCH_PEERS
#if QUARN_BENCH_SUX
  c->sux_ef.emplace(c->values, c->universe);
#endif
#else
  c->quarn = quarn::elias_fano::EliasFano64(c->values, c->universe);
#endif
  c->indices = random_below(batch, n, 61);
  // Probes stay below the universe, so none exceeds the last value and each has a successor.
  c->probes = random_below(batch, c->universe, 62);
  // Even positions take a stored value and odd ones a probe, which may itself be stored by chance.
  for (std::size_t q = 0; q < batch; ++q) c->members.push_back(q % 2 ? c->probes[q] : c->values[c->indices[q]]);
  return c;
}

// The returned closure copies f but only refers to qs, so the vector must outlive it; here it
// belongs to the WideCase. Keeping F as a template parameter lets the compiler inline the call
// made for each query.
template <class F>
Batch each_of(const std::vector<std::uint64_t>& qs, F f) {
  return [&qs, f] {
    std::uint64_t sum = 0;
    for (std::uint64_t q : qs) sum += f(q);
    return sum;
  };
}

}  // namespace

void QUARN_BENCH_PART(register_elias_fano_wide)() {
  const Config& cfg = config();
  const std::uint64_t n = cfg.ef_values;
  for (unsigned span_bits : {40u, 62u}) {
    const std::string prefix = "ef64/" + std::to_string(n) + "/span2^" + std::to_string(span_bits) + "/";
    auto data = lazy<std::shared_ptr<WideCase>>(
        [n, span_bits, cfg] { return make_wide_case(n, span_bits, cfg.batch); });
    const auto batch = static_cast<double>(cfg.batch);
    // reg captures by reference and is used only within this loop pass. The lambda it registers
    // outlives the pass, so that one copies data and make.
    const auto reg = [&](const std::string& op, const std::string& impl, auto make) {
      add(prefix + op + "/" + impl, batch, [data, make] { return Prepared{make(*data->get())}; });
    };
#if QUARN_BENCH_PEERS
#if QUARN_BENCH_SUX
    reg("get", "sux", [](WideCase& c) { return each_of(c.indices, [&c](std::uint64_t i) { return c.sux_ef->select(i); }); });
    reg("next_geq", "sux", [n](WideCase& c) {
      // rank(v) counts the values below v, which is the index of the successor. With values 3 and
      // 9, v = 5 gives rank 1 and select(1) = 9, so 10 is added, the same index plus value that
      // the quarn side sums.
      return each_of(c.probes, [&c, n](std::uint64_t v) {
        const std::uint64_t r = c.sux_ef->rank(v);
        return r + (r < n ? c.sux_ef->select(r) : 0);
      });
    });
    reg("contains", "sux", [n](WideCase& c) {
      return each_of(c.members, [&c, n](std::uint64_t v) {
        const std::uint64_t r = c.sux_ef->rank(v);
        // The r < n test must come first, since select has no element to return at r = n.
        return std::uint64_t{r < n && c.sux_ef->select(r) == v};
      });
    });
    add_info(prefix + "space/sux", [data, n] {
      WideCase& c = *data->get();
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem", static_cast<double>(c.sux_ef->bitCount()) / static_cast<double>(n)}}};
    });
#endif
#else
    // This name ends the benchmark names, and the rows below look for quarn and quarn_native, so
    // the macro has to agree with them.
    const std::string impl = QUARN_BENCH_IMPL;
    reg("get", impl, [](WideCase& c) {
      return each_of(c.indices, [&c](std::uint64_t i) { return c.quarn.get(i).value(); });
    });
    reg("next_geq", impl, [](WideCase& c) {
      return each_of(c.probes, [&c](std::uint64_t v) {
        const auto s = c.quarn.next_geq(v);
        return s.index + s.value;
      });
    });
    // Membership as `x in seq` answers it: the successor equals x.
    reg("contains", impl, [](WideCase& c) {
      return each_of(c.members, [&c](std::uint64_t v) {
        const auto s = c.quarn.next_geq(v);
        // The index test rejects a result past the end before its value can count as a match.
        return std::uint64_t{s.index < c.quarn.len() && s.value == v};
      });
    });
#if !defined(QUARN_BENCH_PART_NATIVE)
    // Only one of the quarn builds compiles this block, so each row and note is added once. The
    // rows refer to the other parts' benchmarks purely by name.
    add_info(prefix + "space/quarn", [data, n] {
      WideCase& c = *data->get();
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem", 8.0 * static_cast<double>(c.quarn.size_in_bytes()) / static_cast<double>(n)},
                       {"low_bits", static_cast<double>(c.quarn.l())}}};
    });
    const std::string section =
        "Elias-Fano of 64-bit values, " + std::to_string(n) + " values over 2^" + std::to_string(span_bits);
    // sux comes first in the references, and the first reference is the one the summary's closing
    // count uses.
    for (const auto& [label, op] : {std::pair<std::string, std::string>{"get(i), random i", "get"},
                                    {"next_geq(v), random v", "next_geq"},
                                    {"membership (successor == v), a member half the time", "contains"}})
      rows().push_back({section, label, prefix + op + "/quarn",
                        {{"sux EliasFano (select, rank + select)", prefix + op + "/sux"},
                         {"quarn core, -march=native", prefix + op + "/quarn_native"}},
                        "ns", 1e9, false, true});
    const std::string space = "space of 64-bit values, bits per value";
    notes().push_back({space, "quarn EliasFano64, span 2^" + std::to_string(span_bits), prefix + "space/quarn",
                       "bits_per_elem", "bits"});
    notes().push_back({space, "sux EliasFano, span 2^" + std::to_string(span_bits), prefix + "space/sux",
                       "bits_per_elem", "bits"});
#endif
#endif
  }
}

}  // namespace bench
