#include "internal/testing/test_client.h"
