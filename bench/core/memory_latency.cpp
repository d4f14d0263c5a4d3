// The physical limits the out-of-cache rows are judged against: one random
// access to a large array (a dependent pointer chase, so no two accesses
// overlap), on 4 KiB pages and on transparent huge pages, and the cost of
// touching fresh memory for the first time, which every construction of a
// large structure pays.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "common.hpp"

namespace bench {
namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kHuge = std::size_t{1} << 21;

// An anonymous mapping, 2 MiB aligned, with or without huge pages.
struct Mapping {
  Mapping(std::size_t bytes, bool huge) : size(bytes) {
    const std::size_t span = bytes + kHuge;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<char*>(raw);
    total = span;
    data = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(data, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(base, total); }
  char* base;
  char* data;
  std::size_t size, total;
};

// One cycle through every cache line of the mapping in random order (Sattolo):
// word 0 of each line holds the index of the next line.
std::unique_ptr<Mapping> make_chase(std::size_t bytes, bool huge) {
  auto m = std::make_unique<Mapping>(bytes, huge);
  const std::size_t lines = bytes / kLine;
  std::vector<std::uint32_t> order(lines);
  std::iota(order.begin(), order.end(), 0u);
  auto gen = rng(7);
  for (std::size_t i = lines - 1; i > 0; --i) {
    const std::size_t j = std::uniform_int_distribution<std::size_t>(0, i - 1)(gen);
    std::swap(order[i], order[j]);
  }
  auto* words = reinterpret_cast<std::uint64_t*>(m->data);
  // order is a cycle: line order[t] links to line order[t + 1].
  for (std::size_t t = 0; t < lines; ++t) words[order[t] * (kLine / 8)] = order[(t + 1) % lines];
  return m;
}

}  // namespace

void register_memory() {
  const Config& c = config();
  for (bool huge : {true, false}) {
    auto chase = lazy<std::shared_ptr<Mapping>>([c, huge] { return std::shared_ptr<Mapping>(make_chase(c.chase_bytes, huge)); });
    const std::string name =
        std::string("memory/random_access_latency/") + (huge ? "huge_pages" : "4k_pages");
    add(name, static_cast<double>(c.batch), [chase, c] {
      const auto* words = reinterpret_cast<const std::uint64_t*>(chase->get()->data);
      auto position = std::make_shared<std::uint64_t>(0);
      return Prepared{[words, position, c] {
        std::uint64_t p = *position;
        for (std::size_t t = 0; t < c.batch; ++t) p = words[p * (kLine / 8)];
        *position = p;
        return p;
      }};
    });
  }

  // First touch: write one byte per 4 KiB page of a fresh mapping the size of
  // the large bit vector's storage (1.25 bits per bit); per data bit.
  const std::uint64_t bytes = c.large_bits / 8 * 10 / 8;
  for (bool huge : {true, false}) {
    const std::string name = std::string("memory/first_touch/") + (huge ? "huge_pages" : "4k_pages");
    add_fixed(name, static_cast<double>(c.large_bits), 3, [bytes, huge] {
      return Prepared{[bytes, huge] {
        Mapping m(bytes, huge);
        for (std::size_t o = 0; o < bytes; o += 4096) m.data[o] = 1;
        return static_cast<std::uint64_t>(m.data[bytes / 2]);
      }};
    });
  }
  rows().push_back({"memory", "first touch of fresh pages, per bit of a bit vector", "memory/first_touch/huge_pages",
                    {{"4 KiB pages", "memory/first_touch/4k_pages"}}, "ns", 1e9, false, false});
  rows().push_back({"memory", "random access, " + mib(c.chase_bytes) + " chase", kLatencyBenchmark,
                    {{"4 KiB pages", "memory/random_access_latency/4k_pages"}}, "ns", 1e9, false, false});
}

}  // namespace bench
