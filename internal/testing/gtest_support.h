// GoogleTest helpers built on support.h.
#pragma once

#include <gtest/gtest.h>

#include "internal/testing/support.h"

// Skips the current test where this program's sockets do not work: neither
// AF_UNIX nor the stand-in that test programs use where AF_UNIX is missing.
#define VELMAR_REQUIRE_UNIX_SOCKETS()                                                  \
  do {                                                                                 \
    if (!::velmar::testing::unixSocketsWork()) {                                       \
      GTEST_SKIP() << "neither AF_UNIX sockets nor their loopback stand-in work here"; \
    }                                                                                  \
  } while (0)
