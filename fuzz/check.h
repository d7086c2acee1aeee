// What the fuzz targets hold true of any input: a broken rule prints itself and aborts, which
// both libFuzzer and the replay driver report as a fault.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORV_FUZZ_CHECK(cond)                                                                \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "%s:%d: comprobación fallida: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
