#include "internal/base/utf.h"

#include <gtest/gtest.h>
