/*
 * Checks the content-defined chunker from its constants up to its cut points. The first tests pin
 * the gear table, its shifted twin and the cut masks, since a changed entry would move chunk
 * boundaries. Later ones run FastCdc over zeros and over a reference image, calling next() until
 * it yields nothing. The last covers size_tier, which turns a file length into chunk sizes and a
 * channel capacity.
 */
#include <gtest/gtest.h>

#include <bit>
#include <fstream>

#include "sync/blobs/fastcdc.hpp"
#include "sync/blobs/storage.hpp"
#include "test_util.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

using namespace vorn::sync::tier2;
using namespace tier2_test;

TEST(FastCdcTables, MatchThePublishedConstants) {
  EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(kGear[1], 0x784d68ba91123086ULL);
  EXPECT_EQ(kGear[2], 0xcd52880f882e7298ULL);
  EXPECT_EQ(kGear[3], 0xeacf8e4e19fdcca7ULL);
  EXPECT_EQ(kGear[252], 0x8e3e4221d3614413ULL);
  EXPECT_EQ(kGear[253], 0xef14d0d86bf1a22cULL);
  EXPECT_EQ(kGear[254], 0xe1d830d3f16c5ddbULL);
  EXPECT_EQ(kGear[255], 0xaabd2b2a451504e1ULL);
  // The shift drops the top bit: 0xaabd2b2a451504e1 becomes 0x557a56548a2a09c2, the value checked
  // for entry 255 below.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(kGearLs[i], kGear[i] << 1) << i;
  EXPECT_EQ(kGearLs[0], 0x76ba78fa40fc6fb8ULL);
  EXPECT_EQ(kGearLs[255], 0x557a56548a2a09c2ULL);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(kMasks[n], 0u);
  for (int n = 5; n <= 25; ++n) {
    EXPECT_EQ(std::popcount(kMasks[n]), n) << n;
    // With the top 16 bits clear, a mask can also be shifted left by one, to match kGearLs,
    // without losing a bit.
    EXPECT_EQ(kMasks[n] >> 48, 0u) << n;
  }
}

TEST(FastCdcTables, Log2RoundsToNearestAndPicksMasks) {
  const std::pair<std::uint64_t, unsigned> cases[] = {{1024, 10},  {16384, 14}, {65536, 16}, {1500, 11},
                                                      {12288, 14}, {24576, 15}, {1100, 10}};
  // log2(1500) is about 10.55 and gives 11, while log2(1100) is about 10.14 and gives 10.
  for (auto [v, bits] : cases) EXPECT_EQ(log2_rounded(v), bits) << v;

  struct MaskCase {
    std::size_t min, avg, max;
    int mask_l, mask_s;
  };
  // An average of 256 is 8 bits, so at the default level mask_l has 7 and mask_s has 9. The masks
  // follow from the sizes alone, so empty input is enough.
  const MaskCase masks[] = {{64, 256, 1024, 7, 9}, {8192, 16384, 32768, 13, 15}, {1048576, 4194304, 16777216, 21, 23}};
  for (const auto& m : masks) {
    FastCdc cdc({}, m.min, m.avg, m.max);
    EXPECT_EQ(cdc.mask_l(), kMasks[m.mask_l]);
    EXPECT_EQ(cdc.mask_s(), kMasks[m.mask_s]);
  }
}

TEST(FastCdc, AllZeroInputCutsAtTheMaximum) {
  std::vector<std::uint8_t> zeros(10240, 0);
  FastCdc cdc(zeros, 64, 256, 1024);
  int count = 0;
  while (auto c = cdc.next()) {
    EXPECT_EQ(c->offset, static_cast<std::size_t>(count) * 1024);
    EXPECT_EQ(c->length, 1024u);
    // Each step doubles the hash and adds kGear[0], so after 64 zero bytes it settles at minus
    // kGear[0] modulo 2^64, which is this number.
    EXPECT_EQ(c->gear_hash, 14169102344523991076ULL);
    EXPECT_EQ(vorn::util::to_hex(vorn::util::blake3(std::span(zeros).subspan(c->offset, c->length))),
              "d6fd9de5bccf223f523b316c9cd1cf9a9d87ea42473d68e011dad13f09bf8917");
    ++count;
  }
  EXPECT_EQ(count, 10);
}

// Every seed-0 setting of the reference file: offsets, lengths, gear hashes and chunk BLAKE3s.
TEST(FastCdc, ReferenceImageCutPoints) {
  auto data_dir = shared_data();
  if (!data_dir) GTEST_SKIP() << "VORN_SHARED_DATA is not set";
  auto image = read_file(*data_dir / "SekienAkashita.jpg");
  ASSERT_EQ(image.size(), 109466u);
  std::ifstream f(*data_dir / "fastcdc-2020-expected.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto parsed = vorn::util::parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();

  std::vector<std::size_t> counts;
  int settings = 0;
  for (const char* group : {"requested", "supplementary", "published_by_fastcdc_rs"}) {
    for (const auto& s : (*parsed)[group]) {
      // The chunker is built without a seed here, so only entries with seed 0, or with none given,
      // can match.
      if (s.value("seed", 0) != 0) continue;
      ++settings;
      std::size_t min = s["min_size"], avg = s["avg_size"], max = s["max_size"];
      unsigned level = s["normalization_level"];
      SCOPED_TRACE(std::string(group) + " " + std::to_string(min) + "/" + std::to_string(avg) + "/" +
                   std::to_string(max) + " level " + std::to_string(level));
      FastCdc cdc(image, min, avg, max, level);
      std::size_t i = 0;
      const auto& chunks = s["chunks"];
      while (auto c = cdc.next()) {
        // Stops before chunks[i] runs past the list when too many chunks come out; the count after
        // the loop catches too few.
        ASSERT_LT(i, chunks.size());
        const auto& want = chunks[i];
        EXPECT_EQ(c->offset, want["offset"].get<std::size_t>()) << "chunk " << i;
        EXPECT_EQ(c->length, want["length"].get<std::size_t>()) << "chunk " << i;
        // The JSON holds this hash as a decimal string, so the computed one is compared as text.
        EXPECT_EQ(std::to_string(c->gear_hash), want["gear_hash"].get<std::string>()) << "chunk " << i;
        EXPECT_EQ(vorn::util::to_hex(vorn::util::blake3(std::span(image).subspan(c->offset, c->length))),
                  want["blake3"].get<std::string>())
            << "chunk " << i;
        ++i;
      }
      EXPECT_EQ(i, chunks.size());
      if (std::string(group) != "published_by_fastcdc_rs") counts.push_back(i);
    }
  }
  // Without this count, an empty or missing group would pass with nothing compared.
  EXPECT_EQ(settings, 11);
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 5, 2, 1, 22, 7}));
}

TEST(SizeTiers, BoundsAreExclusiveAbove) {
  struct Case {
    std::uint64_t length;
    int tier;
    std::size_t min, avg, max, capacity;
  };
  // Lengths sit on both sides of each bound: 50 MiB, 500 MiB and 5 GiB belong to the higher tier,
  // one byte less to the lower. In every tier the minimum is a quarter of the average and the
  // maximum four times it.
  const Case cases[] = {
      {0, 1, 16384, 65536, 262144, 32},
      {52428799, 1, 16384, 65536, 262144, 32},
      {52428800, 2, 131072, 524288, 2097152, 8},
      {524287999, 2, 131072, 524288, 2097152, 8},
      {524288000, 3, 524288, 2097152, 8388608, 8},
      {5368709119, 3, 524288, 2097152, 8388608, 8},
      {5368709120, 4, 1048576, 4194304, 16777216, 4},
  };
  for (const auto& c : cases) {
    auto t = size_tier(c.length);
    EXPECT_EQ(t.tier, c.tier) << c.length;
    EXPECT_EQ(t.min_size, c.min) << c.length;
    EXPECT_EQ(t.avg_size, c.avg) << c.length;
    EXPECT_EQ(t.max_size, c.max) << c.length;
    EXPECT_EQ(t.channel_capacity, c.capacity) << c.length;
  }
}
