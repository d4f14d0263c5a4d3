// Reader of the FM-index byte format, and its construction. An accepted
// input is the index of the text it extracts (the reader walks its LF
// mapping through every mark), so the queries are checked for what holds of
// every index: positions within [0, len], ascending, as many as count says,
// limits taking the smallest, extract filling its range with alphabet
// symbols, and, for a text short enough to extract whole, every position
// that locate gives against a scan of that text. It re-encodes to itself.
// Read without checks (copied and in place), whatever the bytes, the same
// bounds hold of every answer but the scan: rows within len + 1, positions
// within len, ascending, as many as the rows; extract fills its range.
// Then the input's tail, as a byte text, is indexed and checked against a
// scan of the text.
#include <algorithm>
#include <cstring>

#include "common.hpp"
#include "core/text/fm_index.hpp"

using namespace quarn;
using fm_index::FMIndex;

namespace {

// text: the whole extracted text, or empty when it was too long.
void check_queries(const FMIndex& fm, std::span<const std::uint8_t> pattern, std::span<const std::uint32_t> text) {
  const std::uint64_t n = fm.len();
  const FMIndex::Rows rows = fm.find(pattern);
  FUZZ_CHECK(rows.begin <= rows.end && rows.end <= n + 1);
  if (rows.end - rows.begin > 4096) return;
  const auto all = fm.locate(rows, ~std::uint64_t{0});
  FUZZ_CHECK(all.size() == rows.end - rows.begin);
  FUZZ_CHECK(std::is_sorted(all.begin(), all.end()));
  for (const std::int64_t p : all) FUZZ_CHECK(p >= 0 && static_cast<std::uint64_t>(p) <= n);
  if (text.size() == n) {
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i + pattern.size() <= n; ++i)
      if (std::equal(pattern.begin(), pattern.end(), text.begin() + static_cast<std::ptrdiff_t>(i)))
        want.push_back(static_cast<std::int64_t>(i));
    FUZZ_CHECK(all == want);
  }
  const auto few = fm.locate(rows, 3);
  FUZZ_CHECK(std::equal(few.begin(), few.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(few.size())));
  std::vector<std::int64_t> wide(pattern.begin(), pattern.end());
  const FMIndex::Rows same = fm.find(std::span<const std::int64_t>(wide));
  if (fm.kind() == fm_index::Kind::bytes) FUZZ_CHECK(same.begin == rows.begin && same.end == rows.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = FMIndex::from_bytes({data, size});
  if (decoded) {
    const FMIndex& fm = decoded.value();
    const auto out = fm.to_bytes();
    FUZZ_CHECK(out.size() == fm.encoded_size());
    FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
    const std::uint64_t n = std::min<std::uint64_t>(fm.len(), 2048);
    std::vector<std::uint32_t> text(n);
    fm.extract(0, n, text.data());
    for (const std::uint32_t c : text)
      FUZZ_CHECK(std::binary_search(fm.alphabet().begin(), fm.alphabet().end(), c));
    std::vector<std::uint8_t> pattern;
    for (std::size_t k = 0; k < 4 && k < n; ++k) {
      pattern.push_back(static_cast<std::uint8_t>(text[k]));
      check_queries(fm, pattern, text);
    }
    check_queries(fm, {}, text);
  } else {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
  }
  {
    std::vector<std::uint64_t> aligned((size + 7) / 8);
    if (size) std::memcpy(aligned.data(), data, size);
    const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(aligned.data()), size);
    for (const bool in_place : {false, true}) {
      auto unchecked = FMIndex::from_bytes(input, bytes::Load{in_place, false, nullptr});
      if (!unchecked) continue;
      const FMIndex& fm = unchecked.value();
      const std::uint64_t n = std::min<std::uint64_t>(fm.len(), 2048);
      std::vector<std::uint32_t> text(n);
      fm.extract(fm.len() - n, fm.len(), text.data());
      std::vector<std::uint8_t> pattern;
      for (std::size_t k = 0; k < 4 && k < n; ++k) {
        pattern.push_back(static_cast<std::uint8_t>(text[k]));
        check_queries(fm, pattern, {});
      }
      check_queries(fm, {}, {});
    }
  }

  // The construction: the last bytes as a text, the first as a sample rate.
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(size - 1, 256);
  const std::span<const std::uint8_t> text(data + size - n, n);
  const FMIndex fm = FMIndex::build(text, 1 + data[0] % 9);
  auto back = FMIndex::from_bytes(fm.to_bytes());
  FUZZ_CHECK(back.ok());
  for (std::size_t at = 0; at < text.size(); at += 7) {
    const auto pattern = text.subspan(at, std::min<std::size_t>(text.size() - at, 1 + data[0] % 5));
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i)
      if (std::equal(pattern.begin(), pattern.end(), text.begin() + static_cast<std::ptrdiff_t>(i)))
        want.push_back(static_cast<std::int64_t>(i));
    for (const FMIndex* index : {&fm, static_cast<const FMIndex*>(&back.value())})
      FUZZ_CHECK(index->locate(index->find(pattern), ~std::uint64_t{0}) == want);
  }
  std::vector<std::uint8_t> copy(text.size());
  back.value().extract(0, text.size(), copy.data());
  FUZZ_CHECK(std::equal(copy.begin(), copy.end(), text.begin(), text.end()));
  return 0;
}
