// EliasFanoLists against the obvious alternative, one EliasFano per list, on
// synthetic posting lists: Zipf-like lengths (most lists hold one or a few
// values, a few hold tens of thousands) over 2^20 documents. Random get(t, i)
// of a random posting, a whole-list decode, construction and space.
#include <algorithm>
#include <memory>

#include "common.hpp"
#include "core/sequences/elias_fano.hpp"
#include "core/sequences/elias_fano_lists.hpp"

namespace bench {
namespace {

using quarn::elias_fano::EliasFano;
using quarn::elias_fano_lists::EliasFanoLists;

// List t occupies values[offsets[t]] up to, but not including, values[offsets[t + 1]]. offsets
// starts with a single 0, so it has one entry more than there are lists.
struct Case {
  std::vector<std::uint32_t> values;
  std::vector<std::uint64_t> offsets{0};
  EliasFanoLists lists;
  std::vector<EliasFano> per_list;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> queries;  // (t, i) of random postings
  std::vector<std::uint64_t> long_lists;                         // lists of >= 1000 values
};

std::shared_ptr<Case> make_case(std::uint64_t postings, std::size_t batch) {
  auto c = std::make_shared<Case>();
  auto gen = rng(50);
  constexpr std::uint32_t kDocuments = 1u << 20;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<std::uint32_t> doc(0, kDocuments - 1);
  std::vector<std::uint32_t> list;
  // The loop ends once at least `postings` values exist, so the last list may overshoot that
  // count. A draw u gives the length 1 / (1 - u), cut to an integer and capped at 50000: u = 0.75
  // gives 4, and u below 0.5 gives 1.
  while (c->values.size() < postings) {
    // P(length >= k) ~ 1 / k: half the lists hold one value.
    const auto length = static_cast<std::uint64_t>(std::min(1.0 / (1.0 - unit(gen)), 50000.0));
    list.clear();
    for (std::uint64_t k = 0; k < length; ++k) list.push_back(doc(gen));
    // unique removes only adjacent repeats, so the sort must come first: draws 7, 3, 7 become 3,
    // 7. A list can therefore end up shorter than the length drawn for it.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    c->values.insert(c->values.end(), list.begin(), list.end());
    // The running total closes this list and is also the start of the next one.
    c->offsets.push_back(c->values.size());
  }
  c->lists = EliasFanoLists(c->values, c->offsets);
  const std::uint64_t m = c->offsets.size() - 1;
  c->per_list.reserve(m);
  for (std::uint64_t t = 0; t < m; ++t) {
    const std::span<const std::uint32_t> part(c->values.data() + c->offsets[t], c->offsets[t + 1] - c->offsets[t]);
    // The second argument is one past the largest value. Documents stay below 2^20, so the
    // addition cannot wrap, and the empty test keeps back() off an empty span.
    c->per_list.emplace_back(part, part.empty() ? 0 : part.back() + 1);
    if (part.size() >= 1000) c->long_lists.push_back(t);
  }
  // Positions are uniform over postings, not over lists, so a list is queried in proportion to its
  // length.
  for (std::uint64_t p : random_below(batch, c->values.size(), 52)) {
    // upper_bound finds the first offset above p, and the list holding p is the one before it.
    // With offsets 0, 3, 4, position 3 lands on index 2, so t = 1 and i = 0.
    const auto t = static_cast<std::uint64_t>(std::upper_bound(c->offsets.begin(), c->offsets.end(), p) -
                                              c->offsets.begin()) - 1;
    c->queries.push_back({t, p - c->offsets[t]});
  }
  return c;
}

}  // namespace

void register_elias_fano_lists() {
  const Config& cfg = config();
  const std::uint64_t n = cfg.ef_values;
  const std::string prefix = "efl/" + std::to_string(n) + "/";
  const std::string section = "EliasFanoLists, " + std::to_string(n) + " postings, Zipf list lengths";
  // Every benchmark below shares this one handle, so both layouts are measured on the same lists
  // and queries.
  auto data = lazy<std::shared_ptr<Case>>([n, cfg] { return make_case(n, cfg.batch); });
  const auto batch = static_cast<double>(cfg.batch);

  add(prefix + "get/quarn", batch, [data] {
    Case& c = *data->get();
    // The closure keeps a plain reference to the Case. The enclosing lambda owns a copy of `data`,
    // and the registered benchmark holds that lambda, which keeps the Case alive.
    return Prepared{[&c] {
      std::uint64_t sum = 0;
      for (auto [t, i] : c.queries) sum += c.lists.get(t, i).value();
      return sum;
    }};
  });
  add(prefix + "get/per_list", batch, [data] {
    Case& c = *data->get();
    return Prepared{[&c] {
      std::uint64_t sum = 0;
      for (auto [t, i] : c.queries) sum += c.per_list[t].get(i).value();
      return sum;
    }};
  });
  rows().push_back({section, "get(t, i), random posting", prefix + "get/quarn",
                    {{"one quarn EliasFano per list", prefix + "get/per_list"}}, "ns", 1e9, false, false});

  // Decode of the lists of at least 1000 values, per value.
  add(prefix + "decode/quarn", 1, [data] {
    // Items is 1, so the reported time covers one pass over all the long lists.
    Case& c = *data->get();
    return Prepared{[&c] {
      std::uint64_t sum = 0;
      std::vector<std::uint32_t> out;
      for (std::uint64_t t : c.long_lists) {
        const auto view = c.lists.view(t);
        // decode writes through a raw pointer, so out must already have view.n elements. Reusing
        // one vector within a pass means it reallocates only when a list exceeds the capacity
        // reached so far.
        out.resize(view.n);
        c.lists.decode(view, out.data());
        sum += out.back();
      }
      return sum;
    }};
  });
  add(prefix + "decode/per_list", 1, [data] {
    Case& c = *data->get();
    return Prepared{[&c] {
      std::uint64_t sum = 0;
      for (std::uint64_t t : c.long_lists) sum += c.per_list[t].decode().value().back();
      return sum;
    }};
  });
  rows().push_back({section, "decode every list of >= 1000 values (whole batch)", prefix + "decode/quarn",
                    {{"one quarn EliasFano per list", prefix + "decode/per_list"}}, "ms", 1e3, false, false});

  add_fixed(prefix + "build/quarn", static_cast<double>(n), 3, [data] {
    Case& c = *data->get();
    // The temporary is destroyed before the lambda returns, so the time covers freeing the
    // structure as well as building it.
    return Prepared{[&c] { return EliasFanoLists(c.values, c.offsets).len(); }};
  });
  add_fixed(prefix + "build/per_list", static_cast<double>(n), 3, [data] {
    Case& c = *data->get();
    return Prepared{[&c] {
      std::vector<EliasFano> all;
      all.reserve(c.offsets.size() - 1);
      // Comparing t + 1 with the size avoids an unsigned subtraction.
      for (std::uint64_t t = 0; t + 1 < c.offsets.size(); ++t) {
        const std::span<const std::uint32_t> part(c.values.data() + c.offsets[t], c.offsets[t + 1] - c.offsets[t]);
        all.emplace_back(part, part.empty() ? 0 : part.back() + 1);
      }
      return static_cast<std::uint64_t>(all.size());
    }};
  });
  rows().push_back({section, "build, per posting", prefix + "build/quarn",
                    {{"one quarn EliasFano per list", prefix + "build/per_list"}}, "ns", 1e9, false, true});

  // The sizes are computed while preparing; the timed body just returns 0, and the figures travel
  // as counters.
  add_info(prefix + "space/quarn", [data] {
    Case& c = *data->get();
    const auto per = [&c](double bytes) { return 8.0 * bytes / static_cast<double>(c.values.size()); };
    double per_list = 0, bound = 0;
    for (std::uint64_t t = 0; t < c.per_list.size(); ++t) {
      per_list += static_cast<double>(c.per_list[t].size_in_bytes());
      const double k = static_cast<double>(c.offsets[t + 1] - c.offsets[t]);
      // The bound takes u as the last value plus one. A list holding only 1023 has k = 1 and u =
      // 1024, so it adds 1 * (2 + 10) = 12 bits. The max keeps the ratio at 1 or more, so the
      // logarithm is never negative.
      if (k > 0) bound += k * (2 + std::log2(std::max(k, c.values[c.offsets[t + 1] - 1] + 1.0) / k));
    }
    return Prepared{[] { return std::uint64_t{0}; },
                    {{"bits_per_posting", per(static_cast<double>(c.lists.size_in_bytes()))},
                     {"bits_per_posting_per_list", per(per_list)},
                     {"bits_per_posting_bound", bound / static_cast<double>(c.values.size())},
                     {"lists", static_cast<double>(c.offsets.size() - 1)}}};
  });
  const std::string space = "space, bits per posting";
  // The counter names here must match those set in space/quarn exactly, because print_summary
  // looks them up by string and silently skips a note it cannot find.
  notes().push_back({space, "quarn EliasFanoLists", prefix + "space/quarn", "bits_per_posting", "bits"});
  notes().push_back({space, "one quarn EliasFano per list", prefix + "space/quarn", "bits_per_posting_per_list", "bits"});
  notes().push_back({space, "sum of per-list bounds n (2 + log2(u / n))", prefix + "space/quarn",
                     "bits_per_posting_bound", "bits"});
}

}  // namespace bench
