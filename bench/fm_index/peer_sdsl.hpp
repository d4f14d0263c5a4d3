// The sdsl-lite side of the FM-index benchmark, behind plain functions so
// that sdsl is compiled with -march=native (as its users build it) and quarn
// as it ships, in separate translation units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peer {

struct Index;  // csa_wt<wt_huff<>, sample_rate, 2 x sample_rate>
Index* build(const std::string& text);  // sample rate 32
void destroy(Index* index);
std::size_t size_in_bytes(const Index* index);
std::size_t count(const Index* index, const std::string& pattern);
// sdsl's serialization, and the index loaded back from it.
std::string to_bytes(const Index* index);
Index* from_bytes(const std::string& bytes);
// Positions as sdsl gives them (unsorted), appended to out.
void locate(const Index* index, const std::string& pattern, std::vector<std::uint64_t>& out);

}  // namespace peer
