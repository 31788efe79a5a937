#pragma once

// Where the build put what a test program needs: the source and build folders and the programs it
// starts. The values come from a small source file that CMake generates per test program
// (vorn_test_paths in cmake/vorn.cmake), not from compiler flags, so that the objects of a test
// compile the same in every checkout folder and the compiler cache reuses them in a fresh clone.

namespace vorn::test {

// The path recorded under `name` for this program; aborts with a message when there is none.
const char* build_path(const char* name);

}  // namespace vorn::test

#define VORN_SOURCE_DIR (::vorn::test::build_path("VORN_SOURCE_DIR"))
#define VORN_BINARY_DIR (::vorn::test::build_path("VORN_BINARY_DIR"))
#define VORN_GUEST_DIR (::vorn::test::build_path("VORN_GUEST_DIR"))
#define VORN_BUILTIN_DIR (::vorn::test::build_path("VORN_BUILTIN_DIR"))
#define VORN_CLI_PATH (::vorn::test::build_path("VORN_CLI_PATH"))
#define VORN_STORE_FIXTURE_PATH (::vorn::test::build_path("VORN_STORE_FIXTURE_PATH"))
#define LANBEACON_PEER_PATH (::vorn::test::build_path("LANBEACON_PEER_PATH"))
#define CORE_DRIVER_PATH (::vorn::test::build_path("CORE_DRIVER_PATH"))
#define SYNC_PEER_PATH (::vorn::test::build_path("SYNC_PEER_PATH"))
#define SYNC_TEST_DEVICE_PATH (::vorn::test::build_path("SYNC_TEST_DEVICE_PATH"))
#define PEERNET_PEER_PATH (::vorn::test::build_path("PEERNET_PEER_PATH"))
#define TIER2_PEER_PATH (::vorn::test::build_path("TIER2_PEER_PATH"))
