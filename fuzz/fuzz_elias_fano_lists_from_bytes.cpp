// Reader of the EliasFanoLists byte format. The reader checks an encoding in
// full, so every accepted input must re-encode to itself and answer every
// query consistently with the lists it decodes to, never reading outside its
// arrays; every refusal must be an InvalidEncoding. Inputs with the 64-bit
// magic are read as 64-bit lists.
#include <cstring>

#include "elias_fano_lists_checks.hpp"

using namespace quarn;

namespace {

template <class Lists>
int check(const std::uint8_t* data, std::size_t size) {
  auto decoded = Lists::from_bytes({data, size});
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == error::Kind::InvalidEncoding);
    return 0;
  }
  const auto& efl = decoded.value();
  const auto out = efl.to_bytes();
  FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
  FUZZ_CHECK(efl.encoded_size() == size);
  fuzz::check_lists<typename Lists::value_type>(efl, nullptr);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8 && std::memcmp(data, elias_fano_lists::kMagic64, 8) == 0)
    return check<elias_fano_lists::EliasFanoLists64>(data, size);
  return check<elias_fano_lists::EliasFanoLists>(data, size);
}
