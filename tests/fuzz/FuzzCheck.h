// What the harnesses share: the fake platform, and the check that ends a run.
#ifndef QLI_TESTS_FUZZ_FUZZCHECK_H
#define QLI_TESTS_FUZZ_FUZZCHECK_H

#include "tests/fake/FakePlatform.h"

#include <cstdio>
#include <cstdlib>

// An invariant broken: report it and abort, which libFuzzer records as a
// crash together with the input.
#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,  \
                   #cond);                                                    \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

#endif
