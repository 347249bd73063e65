// Caller errors that no input can cause: a broken precondition stops the
// program with a message, in every build (never compiled out like assert).
#pragma once

#include <cstdio>
#include <cstdlib>

#define NRV_REQUIRE(condition, message)                                                        \
  do {                                                                                       \
    if (!(condition)) [[unlikely]] {                                                         \
      std::fprintf(stderr, "%s:%d: precondition failed: %s\n", __FILE__, __LINE__, message); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
