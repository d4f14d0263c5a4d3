// Wavelet tree: access, rank and select with random arguments, and
// construction, against sdsl's wt_int (the target) and wm_int (the wavelet
// matrix, for reference), on uniformly random symbols.
#include <sdsl/construct.hpp>
#include <sdsl/wm_int.hpp>
#include <sdsl/wt_int.hpp>

#include <memory>

#include "common.hpp"
#include "core/wavelet/wavelet.hpp"

namespace bench {
namespace {

using quarn::wavelet::WaveletTree;

// One data set per sigma: the same symbols in the three structures under test, along with the
// queries and output buffers. The registered closures keep references into it, so it has to
// outlive them, and the buffers are overwritten from one run to the next.
struct Case {
  std::vector<std::uint32_t> symbols;
  // The symbols again, in the container sdsl's construct_im reads.
  sdsl::int_vector<> iv;
  std::uint32_t sigma = 0;
  std::unique_ptr<WaveletTree> quarn;
  sdsl::wt_int<> wt;
  sdsl::wm_int<> wm;
  std::vector<std::uint64_t> positions;
  // Queries for rank and select: a symbol that occurs, and a rank below its count.
  std::vector<std::uint32_t> query_symbols;
  // Zero-based, paired by index with query_symbols: query_ks[j] is meaningful only for
  // query_symbols[j].
  std::vector<std::uint64_t> query_ks;
  std::vector<std::uint64_t> one_symbol_ks;  // ranks below the count of query_symbols[0]
  std::vector<std::uint64_t> range_ends;  // the other end of a range_count query
  // Outputs of the batch calls.
  std::vector<std::uint32_t> symbol_out;
  std::vector<std::uint64_t> count_out;
  std::vector<std::int64_t> position_out;
};

// Fills the Case in dependency order: the quarn tree must exist before the select queries, since
// their ranks come from it. n, sigma and batch must be above zero; with an empty batch,
// query_symbols[0] below would not exist.
std::shared_ptr<Case> make_case(std::uint64_t n, std::uint32_t sigma, std::size_t batch) {
  auto c = std::make_shared<Case>();
  c->sigma = sigma;
  c->symbols.resize(n);
  auto gen = rng(50 + sigma);
  // Both bounds are inclusive, hence sigma - 1: sigma 256 draws 0 to 255. The trees are told
  // sigma, so a symbol equal to it would be out of range.
  std::uniform_int_distribution<std::uint32_t> dist(0, sigma - 1);
  for (auto& s : c->symbols) s = dist(gen);
  // The arguments are length, initial value and bits per entry. The width stays 32 even at sigma
  // 256, matching the 32-bit array that quarn builds from.
  c->iv = sdsl::int_vector<>(n, 0, 32);
  for (std::uint64_t i = 0; i < n; ++i) c->iv[i] = c->symbols[i];
  c->quarn = std::make_unique<WaveletTree>(c->symbols, sigma);
  sdsl::construct_im(c->wt, c->iv);
  sdsl::construct_im(c->wm, c->iv);
  c->positions = random_below(batch, n, 51);
  // The symbol at a random position p and its rank there: a valid select.
  for (std::uint64_t p : random_below(batch, n, 52)) {
    const std::uint32_t s = c->symbols[p];
    c->query_symbols.push_back(s);
    // rank counts the occurrences before p, so select with that number leads back to p. In the
    // symbols 5 3 5 5 with p = 3, s is 5 and its rank is 2, and occurrence 2 counted from zero is
    // at position 3.
    c->query_ks.push_back(c->quarn->rank(s, p));
  }
  c->range_ends = random_below(batch, n, 53);
  // Rank at n is the symbol's total count. It is at least 1 because the symbol was read from the
  // array, so there is a valid rank to draw.
  c->one_symbol_ks = random_below(batch, c->quarn->rank(c->query_symbols[0], n), 54);
  // Sized here, outside the timed closures, so that the batch calls write into existing memory and
  // allocation of the results is not measured.
  c->symbol_out.resize(batch);
  c->count_out.resize(batch);
  c->position_out.resize(batch);
  return c;
}

}  // namespace

// Registers the benchmarks of both alphabet sizes and the report rows that compare them. Rows and
// notes refer to benchmarks by their full name, so a name changed in one place must be changed in
// the other.
void register_wavelet() {
  const Config& cfg = config();
  const std::uint64_t n = cfg.wt_symbols;
  for (std::uint32_t sigma : {256u, 65536u}) {
    const std::string prefix = "wt/" + std::to_string(n) + "/sigma" + std::to_string(sigma) + "/";
    const std::string section = "wavelet tree, " + std::to_string(n) + " symbols, sigma " + std::to_string(sigma);
    // Captures by value, since sigma is a loop variable and the function has returned by the time
    // a benchmark runs.
    auto data = lazy<std::shared_ptr<Case>>([n, sigma, cfg] { return make_case(n, sigma, cfg.batch); });
    const auto batch = static_cast<double>(cfg.batch);
    // Splits a benchmark in two: make receives the Case during preparation, and the Batch it
    // returns is the work to time. Building the trees therefore stays out of the query timings.
    const auto reg = [&](const std::string& op, const std::string& impl, auto make) {
      add(prefix + op + "/" + impl, batch, [data, make] { return Prepared{make(*data->get())}; });
    };

    // The sum is returned so that the compiler cannot discard the lookups as unused; the other
    // query benchmarks do the same.
    reg("access", "quarn", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.positions) sum += c.quarn->access(i);
        return sum;
      };
    });
    reg("access", "sdsl_wt_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.positions) sum += c.wt[i];
        return sum;
      };
    });
    reg("access", "sdsl_wm_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.positions) sum += c.wm[i];
        return sum;
      };
    });
    reg("rank", "quarn", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        // The symbol was read at a different random position from the one queried, so the rank is
        // not tied to the symbol stored there.
        for (std::size_t j = 0; j < c.positions.size(); ++j) sum += c.quarn->rank(c.query_symbols[j], c.positions[j]);
        return sum;
      };
    });
    reg("rank", "sdsl_wt_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        // sdsl takes the position first and the symbol second, the reverse of quarn's order.
        for (std::size_t j = 0; j < c.positions.size(); ++j) sum += c.wt.rank(c.positions[j], c.query_symbols[j]);
        return sum;
      };
    });
    reg("rank", "sdsl_wm_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < c.positions.size(); ++j) sum += c.wm.rank(c.positions[j], c.query_symbols[j]);
        return sum;
      };
    });
    reg("select", "quarn", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        // The result is dereferenced unchecked, which relies on make_case having taken each pair
        // from an existing occurrence.
        for (std::size_t j = 0; j < c.query_ks.size(); ++j) sum += *c.quarn->select(c.query_symbols[j], c.query_ks[j]);
        return sum;
      };
    });
    reg("select", "sdsl_wt_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        // sdsl numbers occurrences from 1 and quarn from 0, so k = 2, the third occurrence, is
        // passed as 3.
        for (std::size_t j = 0; j < c.query_ks.size(); ++j) sum += c.wt.select(c.query_ks[j] + 1, c.query_symbols[j]);
        return sum;
      };
    });
    reg("select", "sdsl_wm_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < c.query_ks.size(); ++j) sum += c.wm.select(c.query_ks[j] + 1, c.query_symbols[j]);
        return sum;
      };
    });
    for (const char* op : {"access", "rank", "select"})
      rows().push_back({section, op, prefix + op + "/quarn",
                        {{"sdsl wt_int", prefix + op + "/sdsl_wt_int"}, {"sdsl wm_int", prefix + op + "/sdsl_wm_int"}},
                        "ns", 1e9, false, true});

    // The batch entry points against the per-element loop of single calls
    // above (what the batches did before they walked groups level by level),
    // and access against a plain gather from the symbol array.
    reg("access_many", "quarn", [](Case& c) -> Batch {
      return [&c] {
        // One call answers the whole batch into symbol_out. The summing pass after it is timed
        // too, and the gather below has the same pass, so the two differ only in the lookup.
        c.quarn->access_many(c.positions, c.symbol_out);
        std::uint64_t sum = 0;
        for (std::uint32_t s : c.symbol_out) sum += s;
        return sum;
      };
    });
    reg("access_many", "gather", [](Case& c) -> Batch {
      return [&c] {
        for (std::size_t j = 0; j < c.positions.size(); ++j) c.symbol_out[j] = c.symbols[c.positions[j]];
        std::uint64_t sum = 0;
        for (std::uint32_t s : c.symbol_out) sum += s;
        return sum;
      };
    });
    reg("rank_many", "quarn", [](Case& c) -> Batch {
      return [&c] {
        c.quarn->rank_many(c.query_symbols, c.positions, c.count_out);
        std::uint64_t sum = 0;
        for (std::uint64_t r : c.count_out) sum += r;
        return sum;
      };
    });
    reg("select_many", "quarn", [](Case& c) -> Batch {
      return [&c] {
        c.quarn->select_many(c.query_symbols, c.query_ks, c.position_out);
        std::uint64_t sum = 0;
        // The positions are signed; converting them first keeps the addition unsigned, where
        // wrapping is well defined.
        for (std::int64_t p : c.position_out) sum += static_cast<std::uint64_t>(p);
        return sum;
      };
    });
    // rank_many with one symbol for all queries, against the loop with it.
    reg("rank_one_symbol", "loop", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::uint64_t i : c.positions) sum += c.quarn->rank(c.query_symbols[0], i);
        return sum;
      };
    });
    reg("rank_one_symbol", "quarn", [](Case& c) -> Batch {
      return [&c] {
        // The symbol span has length 1 while positions and outputs keep the full batch length.
        c.quarn->rank_many(std::span(c.query_symbols).first(1), c.positions, c.count_out);
        std::uint64_t sum = 0;
        for (std::uint64_t r : c.count_out) sum += r;
        return sum;
      };
    });
    // select_many likewise.
    reg("select_one_symbol", "loop", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        // Uses one_symbol_ks and not query_ks: those ranks belong to other symbols and could
        // exceed the count of query_symbols[0], leaving nothing to dereference.
        for (std::uint64_t k : c.one_symbol_ks) sum += *c.quarn->select(c.query_symbols[0], k);
        return sum;
      };
    });
    reg("select_one_symbol", "quarn", [](Case& c) -> Batch {
      return [&c] {
        c.quarn->select_many(std::span(c.query_symbols).first(1), c.one_symbol_ks, c.position_out);
        std::uint64_t sum = 0;
        for (std::int64_t p : c.position_out) sum += static_cast<std::uint64_t>(p);
        return sum;
      };
    });
    // A sparse batch (fewer queries than one per 256 symbols): groups with
    // prefetch rather than the sweep, against the loop over the same queries.
    constexpr std::size_t kSparse = 1 << 12;
    // Calls add directly because reg would report the full batch as the query count. The
    // configured batch must hold at least 4096 queries, as both sparse benchmarks read that many.
    // They are below one per 256 symbols only when n exceeds 4096 x 256 = 1048576.
    add(prefix + "select_sparse/loop", kSparse, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < kSparse; ++j) sum += *c.quarn->select(c.query_symbols[j], c.query_ks[j]);
        return sum;
      }};
    });
    add(prefix + "select_sparse/quarn", kSparse, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        // All three spans are cut to the same length, so query j still writes output j.
        c.quarn->select_many(std::span(c.query_symbols).first(kSparse), std::span(c.query_ks).first(kSparse),
                             std::span(c.position_out).first(kSparse));
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < kSparse; ++j) sum += static_cast<std::uint64_t>(c.position_out[j]);
        return sum;
      }};
    });
    rows().push_back({section, "select_many, 2^12 queries", prefix + "select_sparse/quarn",
                      {{"per-element loop", prefix + "select_sparse/loop"}}, "ns", 1e9, false, true});
    rows().push_back({section, "select_many, one symbol", prefix + "select_one_symbol/quarn",
                      {{"per-element loop", prefix + "select_one_symbol/loop"}}, "ns", 1e9, false, true});
    rows().push_back({section, "rank_many, one symbol", prefix + "rank_one_symbol/quarn",
                      {{"per-element loop", prefix + "rank_one_symbol/loop"}}, "ns", 1e9, false, true});
    // The per-element baseline is the access benchmark registered earlier, which reads the same
    // positions.
    rows().push_back({section, "access_many", prefix + "access_many/quarn",
                      {{"per-element loop", prefix + "access/quarn"}, {"gather", prefix + "access_many/gather"}},
                      "ns", 1e9, false, true});
    for (const char* op : {"rank", "select"})
      rows().push_back({section, std::string(op) + "_many", prefix + op + "_many/quarn",
                        {{"per-element loop", prefix + op + "/quarn"}}, "ns", 1e9, false, true});

    // range_count over random ranges and symbol bounds, against one rank.
    reg("range_count", "quarn", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < c.positions.size(); ++j) {
          const std::uint64_t a = c.positions[j], b = c.range_ends[j];
          // The upper symbol is borrowed from the next query, and the modulo wraps the last one to
          // the first: with 3 queries, j = 2 takes query_symbols[0].
          const std::uint32_t lo = c.query_symbols[j], hi = c.query_symbols[(j + 1) % c.positions.size()];
          // The ends were drawn independently, so min and max put them in order. Both ranges
          // exclude their upper end, and equal ends count nothing.
          sum += c.quarn->range_count(std::min(a, b), std::max(a, b), std::min(lo, hi), std::max(lo, hi));
        }
        return sum;
      };
    });
    if (sigma <= 256) reg("range_count", "sdsl_wm_int", [](Case& c) -> Batch {
      return [&c] {
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < c.positions.size(); ++j) {
          const std::uint64_t a = c.positions[j], b = c.range_ends[j];
          const std::uint32_t lo = c.query_symbols[j], hi = c.query_symbols[(j + 1) % c.positions.size()];
          // Positions 10 and 4 with symbols 7 and 3 mean [4, 10) and [3, 7) for quarn, so sdsl
          // gets 4 to 9 and 3 to 6. Equal ends are skipped because subtracting 1 would put the
          // upper bound below the lower, or wrap at zero; the count is zero anyway. The final
          // false asks for the count without the list of points.
          if (a != b && lo != hi)  // sdsl's bounds are inclusive
            sum += c.wm.range_search_2d(std::min(a, b), std::max(a, b) - 1, std::min(lo, hi), std::max(lo, hi) - 1, false)
                       .first;
        }
        return sum;
      };
    });
    // sdsl visits every node that meets the ranges: at sigma 65536 a batch
    // takes minutes, so it is a reference at sigma 256 only.
    if (sigma <= 256)
      rows().push_back({section, "range_count", prefix + "range_count/quarn",
                        {{"one rank", prefix + "rank/quarn"}, {"sdsl wm_int", prefix + "range_count/sdsl_wm_int"}},
                        "ns", 1e9, false, true});
    else
      rows().push_back({section, "range_count", prefix + "range_count/quarn", {{"one rank", prefix + "rank/quarn"}},
                        "ns", 1e9, false, true});

    // Construction from a symbol array, per symbol. sdsl builds through
    // construct_im, which first stores the int_vector to its in-memory file
    // system; that copy is a small part of its time.
    add_fixed(prefix + "build/quarn", static_cast<double>(n), 1, [data, sigma] {
      Case& c = *data->get();
      return Prepared{[&c, sigma] {
        // The tree is local, so its destruction is timed along with its construction. Returning
        // the length keeps the result in use.
        WaveletTree t(c.symbols, sigma);
        return t.len();
      }};
    });
    add_fixed(prefix + "build/sdsl_wt_int", static_cast<double>(n), 1, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        sdsl::wt_int<> t;
        sdsl::construct_im(t, c.iv);
        return static_cast<std::uint64_t>(t.size());
      }};
    });
    add_fixed(prefix + "build/sdsl_wm_int", static_cast<double>(n), 1, [data] {
      Case& c = *data->get();
      return Prepared{[&c] {
        sdsl::wm_int<> t;
        sdsl::construct_im(t, c.iv);
        return static_cast<std::uint64_t>(t.size());
      }};
    });
    rows().push_back({section, "build, per symbol", prefix + "build/quarn",
                      {{"sdsl wt_int (construct_im)", prefix + "build/sdsl_wt_int"},
                       {"sdsl wm_int (construct_im)", prefix + "build/sdsl_wm_int"}},
                      "ns", 1e9, false, true});

    // Nothing is timed here: the closure returns 0 and the sizes travel as named values, with all
    // three structures under this one benchmark.
    add_info(prefix + "space/quarn", [data, n] {
      Case& c = *data->get();
      // Bytes to bits per symbol: 1250000 bytes for 1000000 symbols give 10.
      const auto per = [n](std::size_t bytes) { return 8.0 * static_cast<double>(bytes) / static_cast<double>(n); };
      return Prepared{[] { return std::uint64_t{0}; },
                      {{"bits_per_elem", per(c.quarn->size_in_bytes())},
                       {"bits_per_elem_wt_int", per(sdsl::size_in_bytes(c.wt))},
                       {"bits_per_elem_wm_int", per(sdsl::size_in_bytes(c.wm))}}};
    });
    const std::string space = "space, bits per symbol";
    const std::string s = ", sigma " + std::to_string(sigma);
    // The three notes read the same benchmark and differ in the key, which must match a name given
    // above.
    notes().push_back({space, "quarn WaveletTree" + s, prefix + "space/quarn", "bits_per_elem", "bits"});
    notes().push_back({space, "sdsl wt_int" + s, prefix + "space/quarn", "bits_per_elem_wt_int", "bits"});
    notes().push_back({space, "sdsl wm_int" + s, prefix + "space/quarn", "bits_per_elem_wm_int", "bits"});
  }
}

}  // namespace bench
