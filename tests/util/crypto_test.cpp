/*
 * Checks hashing, key derivation, signatures, authenticated encryption and text encodings against
 * fixed answers or by round trip. BLAKE3 is also compared with the b3sum program and with a shared
 * vector file, so those two tests depend on the machine they run on. Both hash the bytes made by
 * pattern, at lengths that differ from case to case. The decrypting, verifying and decoding tests
 * also feed in damaged input and expect a refusal.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/real_peer.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

using namespace vorn::util;
namespace fs = std::filesystem;

namespace {
// The bytes count from 0 to 250 and start over, so index 251 holds 0 again. The digests in the
// vector file are for this same sequence; changing the period breaks every nonempty case there.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Returns the printed digest without its newline. If the pipe cannot be opened, or the command
// prints nothing on standard output, the result is empty and the caller's comparison fails.
std::string run_b3sum(const fs::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(to_hex(blake3(std::string_view())), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, AgreesWithB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) VORN_SKIP_WITHOUT_PEER("b3sum is not installed");
  fs::path dir = fs::temp_directory_path() / ("vorn-b3-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A BLAKE3 chunk is 1024 bytes: 1023 and 1024 fit in one, 1025 needs a second and so a parent
  // node, and 102400 makes a tree of 100 chunks.
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 102400u}) {
    auto data = pattern(n);
    fs::path f = dir / std::to_string(n);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before b3sum reads it.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    EXPECT_EQ(to_hex(blake3(ByteView(data))), run_b3sum(f)) << n;
  }
  fs::remove_all(dir);
}

TEST(Blake3, OfficialVectorsAllModesAndIncrementalFeeding) {
  const char* root = std::getenv("VORN_SHARED_DATA");
  if (!root || !fs::exists(fs::path(root) / "blake3_test_vectors.json")) GTEST_SKIP() << "shared data absent";
  auto text = vorn::platform::read_file(fs::path(root) / "blake3_test_vectors.json");
  ASSERT_TRUE(text);
  auto doc = Json::parse(*text);
  std::string key_text = doc["key"];
  Digest32 key;
  // The characters of the key text are themselves the key bytes, not hex, so their number has to
  // match the size of the digest type.
  std::copy(key_text.begin(), key_text.end(), key.begin());
  std::string context = doc["context_string"];
  for (const auto& c : doc["cases"]) {
    std::size_t n = c["input_len"];
    auto data = pattern(n);
    // The hasher comes in by value, already set to its mode. Pieces grow as 1, 4, 13, 40, 121,
    // 364, 1093, so the fifth runs from offset 58 to 179 and crosses a 64-byte block edge. For
    // empty input the loop never runs and finalize works on a fresh hasher.
    auto check = [&](Blake3Hasher h, const std::string& expected, const char* mode) {
      // Feed in uneven pieces.
      std::size_t off = 0, step = 1;
      while (off < data.size()) {
        std::size_t len = std::min(step, data.size() - off);
        h.update(ByteView(data.data() + off, len));
        off += len;
        step = step * 3 + 1;
      }
      // Two hex digits stand for one byte, hence the halved length. The second call needs finalize
      // to leave the hasher usable, and shows that the default digest is the first 32 bytes of the
      // longer output.
      EXPECT_EQ(to_hex(h.finalize(expected.size() / 2)), expected) << mode << " " << n;
      EXPECT_EQ(to_hex(h.finalize()), expected.substr(0, 64)) << mode << " " << n;
    };
    check(Blake3Hasher(), c["hash"], "hash");
    check(Blake3Hasher::keyed(key), c["keyed_hash"], "keyed");
    check(Blake3Hasher::derive_key(context), c["derive_key"], "derive");
  }
}

// The PBKDF2 case asks for 16 bytes, the front of the longer output in the RFC; cutting the output
// short does not change the bytes before the cut.
TEST(Digests, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, 1 iteration).
  EXPECT_EQ(to_hex(pbkdf2_sha256("passwd", as_bytes("salt"), 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
}

TEST(Ed25519, SeedKeyPairSignsAndVerifies) {
  // RFC 8032 test 1.
  auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  std::array<std::uint8_t, 32> s;
  std::copy(seed->begin(), seed->end(), s.begin());
  auto kp = ed25519_from_seed(s);
  EXPECT_EQ(to_hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty. Ed25519 signatures are deterministic, so the whole signature can be
  // compared with a fixed text.
  auto sig = ed25519_sign(kp, {});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp.public_key, {}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(kp.public_key, {}, sig));
}

TEST(XChaCha, RoundTripAndTamper) {
  Bytes key(32, 7), nonce(24, 9);
  auto ct = xchacha20poly1305_encrypt(key, nonce, as_bytes("secret state"), as_bytes("aad"));
  // The ciphertext is as long as the 12-byte message, plus the 16-byte Poly1305 tag.
  ASSERT_EQ(ct.size(), 12u + 16u);
  auto pt = xchacha20poly1305_decrypt(key, nonce, ct, as_bytes("aad"));
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "secret state");
  // The associated data is not stored in the ciphertext but is covered by the tag, so decrypting
  // with different data has to fail.
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, ct, as_bytes("other")));
  ct[0] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, ct, as_bytes("aad")));
  // Three bytes cannot even hold the tag.
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, Bytes(3), {}));
}

TEST(Encodings, Base64AndHex) {
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(as_bytes("foobar")), "Zm9vYmFy");
  auto d = base64_decode("Zm8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "fo");
  EXPECT_FALSE(base64_decode("Zm8"));
  EXPECT_FALSE(base64_decode("Z!8="));
  // The explicit length is needed because the first byte is zero; without it the view would be
  // empty.
  EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(from_hex("00FF10"), (Bytes{0, 255, 16}));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}
