/*
 * Keeps an sdsl compressed suffix array behind an opaque heap handle: build and from_bytes return
 * an Index the caller must release with destroy, and the remaining calls only read it.
 */
#include "peer_sdsl.hpp"

#include <sdsl/suffix_arrays.hpp>
#include <sstream>

namespace peer {

struct Index {
  sdsl::csa_wt<sdsl::wt_huff<>, 32, 64> csa;
};

Index* build(const std::string& text) {
  auto* index = new Index;
  // The 1 says that the text has one byte per symbol.
  sdsl::construct_im(index->csa, text, 1);
  return index;
}
void destroy(Index* index) { delete index; }
std::size_t size_in_bytes(const Index* index) { return sdsl::size_in_bytes(index->csa); }
std::size_t count(const Index* index, const std::string& pattern) {
  return sdsl::count(index->csa, pattern.begin(), pattern.end());
}
std::string to_bytes(const Index* index) {
  std::ostringstream out;
  index->csa.serialize(out);
  return std::move(out).str();
}
Index* from_bytes(const std::string& bytes) {
  auto* index = new Index;
  std::istringstream in(bytes);
  index->csa.load(in);
  return index;
}
void locate(const Index* index, const std::string& pattern, std::vector<std::uint64_t>& out) {
  const auto occ = sdsl::locate(index->csa, pattern.begin(), pattern.end());
  // Appends, so earlier contents of out survive.
  out.insert(out.end(), occ.begin(), occ.end());
}

}  // namespace peer
