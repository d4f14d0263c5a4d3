// Which part of a split benchmark source this compilation is (see
// CMakeLists.txt): the peers' rows (-march=native), quarn's rows as the core
// ships, or quarn's rows against the core compiled with -march=native.
//   QUARN_BENCH_PEERS       1 in the peers' part
//   QUARN_BENCH_IMPL        quarn's benchmark name suffix: "quarn" or "quarn_native"
//   QUARN_BENCH_PART(name)  name, name_peers or name_native: one function per part
#pragma once

#if defined(QUARN_BENCH_PART_PEERS)
#define QUARN_BENCH_PEERS 1
#define QUARN_BENCH_IMPL ""
#define QUARN_BENCH_PART(name) name##_peers
#elif defined(QUARN_BENCH_PART_NATIVE)
#define QUARN_BENCH_PEERS 0
#define QUARN_BENCH_IMPL "quarn_native"
#define QUARN_BENCH_PART(name) name##_native
#else
#define QUARN_BENCH_PEERS 0
#define QUARN_BENCH_IMPL "quarn"
#define QUARN_BENCH_PART(name) name
#endif
