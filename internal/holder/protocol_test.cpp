#include "internal/holder/protocol.h"

#include <gtest/gtest.h>
