#include "internal/base/quote.h"

#include <gtest/gtest.h>
