/*
 * Checks the framing that carries sync messages over a stream: a four-byte length, most
 * significant byte first, then that many body bytes. Most tests send bytes through the in-memory
 * sender or build them by hand, then feed them to the in-memory receiver, so both directions are
 * checked against one layout. The rest cover the size limit, truncated streams, failed writes and
 * the refusal of files too large to send. Error texts are compared exactly, so rewording one
 * breaks a test.
 */
#include "sync/session/file_io.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "sync_test_util.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using test::RecordingSend;
using test::BufferRecv;
using test::run;

// The length is written as given and never checked against the body, which lets a test declare
// more bytes than it supplies. For n = 67108865 (0x04000001) the header is 04 00 00 01.
WireBytes with_length(std::uint32_t n, const WireBytes& body = {}) {
  WireBytes out;
  out.reserve(4 + body.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Frames, WriteThenReadOneFrame) {
  RecordingSend send;
  WireBytes message = encode_message(SyncMessage::FolderCreated{"x"});
  ASSERT_TRUE(run(write_frame(send, message)));
  // Comparing with a header built by hand pins the byte order; a round trip alone would pass if
  // both sides shared a wrong one.
  EXPECT_EQ(send.written, with_length(static_cast<std::uint32_t>(message.size()), message));
  BufferRecv recv(send.written);
  auto frame = run(read_frame(recv));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, message);
  // A zero-length frame is empty bytes, whose decoding says "Empty data".
  BufferRecv zero(with_length(0));
  auto empty = run(read_frame(zero));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(decode_message(*empty).error(), "Empty data");
}

TEST(Frames, TheLimitIsInclusiveOnBothSides) {
  WireBytes at_limit(kMaxFrameLen, 0x5a);
  RecordingSend send;
  ASSERT_TRUE(run(write_frame(send, at_limit)));
  EXPECT_EQ(send.written.size(), kMaxFrameLen + 4);
  BufferRecv recv(std::move(send.written));
  auto frame = run(read_frame(recv));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kMaxFrameLen);

  at_limit.push_back(0);
  RecordingSend refused;
  auto over = run(write_frame(refused, at_limit));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Refusing to send a 67108865-byte message; a peer accepts at most 67108864");
  EXPECT_EQ(refused.writes, 0);  // the stream is untouched

  // The reader refuses the length before it takes memory for the body.
  BufferRecv big(with_length(kMaxFrameLen + 1));
  auto too_large = run(read_frame(big));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Message too large: 67108865 bytes");
  // Four bytes is the header alone, so no read for the body was attempted.
  EXPECT_EQ(big.largest_read, 4u);
  BufferRecv huge(with_length(0xffffffff));
  EXPECT_EQ(run(read_frame(huge)).error(), "Message too large: 4294967295 bytes");
}

// The declared length is a claim; the buffer follows the bytes that arrive, a chunk at a time.
TEST(Frames, ALengthAloneTakesNoMemory) {
  // The header promises 67108864 bytes but ten follow, so the read must fail without ever asking
  // for more than one 65,536-byte chunk.
  BufferRecv claimed(with_length(kMaxFrameLen, WireBytes(10, 1)));
  EXPECT_EQ(run(read_frame(claimed)).error(), "Failed to read message body: the stream ended early");
  EXPECT_LE(claimed.largest_read, 65'536u);
  // A frame of many chunks arrives whole.
  WireBytes body(3 * 65'536 + 17);
  // The total of 196,625 bytes is three full chunks plus 17, so the last read is a partial one.
  // The varying bytes expose a shift that a constant fill would hide.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  BufferRecv chunked(with_length(static_cast<std::uint32_t>(body.size()), body));
  auto frame = run(read_frame(chunked));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, body);
  EXPECT_LE(chunked.largest_read, 65'536u);
}

// An unexpected message where the SpaceManifest belongs is named by its kind and size: a 16 MiB
// message does not become an error text of tens of megabytes.
TEST(Frames, AWrongManifestMessageIsNamedByKindAndSize) {
  const WireBytes message =
      encode_message(SyncMessage::FileCreated{"big.bin", WireBytes(16 << 20, 0), std::nullopt, std::nullopt});
  RecordingSend send;
  ASSERT_TRUE(run(write_frame(send, message)));
  BufferRecv recv(std::move(send.written));
  test::TempSpace space;
  auto agreed = run(agree_file_identities(recv, space.path()));
  ASSERT_FALSE(agreed);
  // The size reported is that of the whole encoded message, not of the 16 MiB of content inside
  // it.
  EXPECT_EQ(agreed.error(), "Expected SpaceManifest, got FileCreated (" + std::to_string(message.size()) + " bytes)");
  EXPECT_LE(agreed.error().size(), 1024u);
}

TEST(Frames, StreamErrorsCarryTheirPrefixes) {
  RecordingSend head;
  // Writes count from zero: 0 fails the length and 1, below, fails the body.
  head.fail_at = 0;
  EXPECT_EQ(run(write_frame(head, WireBytes{1})).error(), "Failed to write message length: the peer stopped reading");
  RecordingSend body;
  body.fail_at = 1;
  EXPECT_EQ(run(write_frame(body, WireBytes{1})).error(), "Failed to write message body: the peer stopped reading");
  BufferRecv none(WireBytes{0, 0});
  EXPECT_EQ(run(read_frame(none)).error(), "Failed to read message length: the stream ended early");
  // Five bytes are declared and two arrive.
  BufferRecv short_body(with_length(5, {1, 2}));
  EXPECT_EQ(run(read_frame(short_body)).error(), "Failed to read message body: the stream ended early");
}

TEST(Frames, OversizedFilesAreRefusedWithTheReason) {
  std::vector<std::pair<std::string, util::Json>> events;
  EventSink sink = [&](const std::string& name, const util::Json& j) { events.emplace_back(name, j); };
  log::Capture capture;
  EXPECT_TRUE(refuse_oversized_file(kMaxFrameLen, "a.bin", "peer", "space", sink));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(refuse_oversized_file(kMaxFrameLen + 1, "a.bin", "peer", "space", sink));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-file-error");
  EXPECT_EQ(events[0].second["op"], "send");
  // Sizes round up to whole megabytes: one byte over 64 MB reads as 65, so the text never claims
  // that 64 exceeds 64. An exact multiple, such as the 192 below, stays as it is.
  EXPECT_EQ(events[0].second["error"], "65 MB is more than can be sent at once (the limit is 64 MB)");
  EXPECT_EQ(events[0].second["relative_path"], "a.bin");
  EXPECT_EQ(events[0].second["space_id"], "space");
  ASSERT_TRUE(capture.has_code("file_too_large_to_send"));
  EXPECT_EQ(oversized_reason(3 * 1048576ull * 64), "192 MB is more than can be sent at once (the limit is 64 MB)");
}

}  // namespace
}  // namespace vorn::sync
