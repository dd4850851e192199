// A client of the holder for tests, benchmarks and tools.
#pragma once
