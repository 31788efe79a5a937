// The local test Store as a program, for tests that drive the console:
//   vorn_store_fixture CATALOGUE.json FILES_DIR
// serves the catalogue at /api/v1/extensions and every file of FILES_DIR under /files/<name>
// (plus the misbehaving routes of StoreFixture) on 127.0.0.1 at a free port, prints its base
// address on one line, and stops when its standard input ends.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "extensions/store_fixture.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn_store_fixture CATALOGUE.json FILES_DIR\n");
    return 2;
  }
  vorn::test::StoreFixture store;
  store.set_catalogue(vorn::test::read_all(argv[1]));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec)) {
    if (entry.is_regular_file()) store.put_file(entry.path().filename().string(), vorn::test::read_all(entry.path()));
  }
  std::printf("%s\n", store.address().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
