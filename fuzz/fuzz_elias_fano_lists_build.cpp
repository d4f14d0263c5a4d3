// Construction of EliasFanoLists from CSR data: lists of every shape (empty,
// one value, repeats, 2^32 - 1, dense and sparse) read back exactly, every
// query agrees with the lists, and the encoding round-trips.
//
// Input: repeated (u8 shape, u8 length, values): shape % 4 picks the values'
// form (0: u8 deltas, 1: u16 deltas, 2: raw u32 then sorted, 3: u8 deltas
// from 2^32 - 256), length is the list's length. The same lists also go
// into 64-bit lists, each value v widened by the shape's bits 2 and 3 (4:
// v 2^31 + v, spreading a list over 63 bits; 8: 2^64 - 2^32 + v, at the top
// of the range; else v itself), which keeps every list sorted.
#include <algorithm>
#include <cstring>

#include "elias_fano_lists_checks.hpp"

using namespace quarn;

namespace {

// Builds lists of V from the model in CSR form, checks every query against
// the model and the encoding's round trip.
template <class V>
void check_built(const fuzz::ListsOf<V>& lists) {
  using Lists = elias_fano_lists::BasicEliasFanoLists<V>;
  std::vector<V> values;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& list : lists) {
    values.insert(values.end(), list.begin(), list.end());
    offsets.push_back(values.size());
  }
  FUZZ_CHECK(!Lists::first_unsorted(values, offsets));
  const Lists efl(values, offsets);
  fuzz::check_lists(efl, &lists);
  const auto bytes = efl.to_bytes();
  FUZZ_CHECK(bytes.size() == efl.encoded_size());
  auto again = Lists::from_bytes(bytes);
  FUZZ_CHECK(again.ok() && again.value().to_bytes() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  fuzz::Lists lists;
  std::vector<std::uint8_t> shapes;
  while (in.remaining() > 0 && lists.size() < 200) {
    const std::uint8_t shape = in.u8(), n = in.u8();
    shapes.push_back(shape);
    std::vector<std::uint32_t> list;
    std::uint64_t x = shape % 4 == 3 ? 0xFFFFFF00u : 0;
    for (unsigned k = 0; k < n; ++k) {
      switch (shape % 4) {
        case 1: x += in.take(2); break;
        case 2: x = in.u32(); break;
        default: x += in.u8(); break;
      }
      list.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(x, 0xFFFFFFFFu)));
    }
    std::sort(list.begin(), list.end());
    lists.push_back(std::move(list));
  }
  check_built(lists);
  fuzz::ListsOf<std::uint64_t> wide_lists;
  for (std::size_t t = 0; t < lists.size(); ++t) {
    std::vector<std::uint64_t> list;
    for (const std::uint64_t v : lists[t])
      list.push_back(shapes[t] & 4 ? (v << 31) + v : shapes[t] & 8 ? ~std::uint64_t{0xFFFFFFFFu} + v : v);
    wide_lists.push_back(std::move(list));
  }
  check_built(wide_lists);
  return 0;
}
