// GoogleTest helpers built on support.h.
#pragma once

#include <gtest/gtest.h>

#include "internal/testing/support.h"

// Skips the current test where AF_UNIX sockets do not work (under Wine).
#define VELMAR_REQUIRE_UNIX_SOCKETS()                                           \
  do {                                                                          \
    if (!::velmar::testing::unixSocketsWork()) {                                \
      GTEST_SKIP() << "AF_UNIX sockets do not work on this system (e.g. Wine)"; \
    }                                                                           \
  } while (0)
