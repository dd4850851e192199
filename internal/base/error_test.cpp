#include "internal/base/error.h"

#include <gtest/gtest.h>
