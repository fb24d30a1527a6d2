#include "foundation/CircularBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZ_Event.h"

namespace {

constexpr uint32_t kCap = TCircularBuffer::kCapacity;
constexpr int kNoLog = -1;
constexpr char kBF = '\xBF';

// Bytes that never contain a frame end, different for every seed.
std::string Filler(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 131 + i * 7) % 0x80);
  return s;
}

// A binary frame of len bytes: filler, then the frame end.
std::string Frame(size_t len, uint32_t seed) { return Filler(len - 1, seed) + kBF; }

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class CircularBufferTest : public ::testing::Test {
 protected:
  TEvent ev;
  std::unique_ptr<TCircularBuffer> buf = std::make_unique<TCircularBuffer>(kNoLog, true, &ev);

  // Everything stored, without consuming it.
  std::string Content() { return buf->PeekAnsiString(buf->Amount()); }

  // Moves both indices to pos with the buffer empty again.
  void MoveIndicesTo(uint32_t pos) {
    ASSERT_TRUE(buf->WriteAnsiString(Filler(pos, 99)));
    ASSERT_TRUE(buf->ConfirmPeekedData(pos));
  }
};

TEST_F(CircularBufferTest, FillsExactlyToCapacityAndNeverOverwrites) {
  const std::string all = Filler(kCap, 1);
  ASSERT_TRUE(buf->WriteAnsiString(all));
  EXPECT_EQ(buf->Amount(), kCap);
  EXPECT_EQ(buf->AvailableSpace(), 0u);
  // Read and write indices are equal now: the buffer must not look empty.
  EXPECT_EQ(Content(), all);

  EXPECT_FALSE(buf->WriteAnsiString("x"));
  EXPECT_FALSE(buf->InsertAnsiString(std::string("x") + kBF));
  EXPECT_EQ(Content(), all);

  // A write that does not fit is refused as a whole.
  ASSERT_TRUE(buf->ConfirmPeekedData(5));
  EXPECT_FALSE(buf->WriteAnsiString("123456"));
  EXPECT_EQ(buf->Amount(), kCap - 5);
  ASSERT_TRUE(buf->WriteAnsiString("12345"));
  EXPECT_EQ(buf->ReadAnsiString(kCap), all.substr(5) + "12345");
  EXPECT_EQ(buf->Amount(), 0u);
}

TEST_F(CircularBufferTest, WriteAndPeeksAcrossTheWrap) {
  MoveIndicesTo(1048570);
  const std::string ten = "ABCDEFGHIJ";
  ASSERT_TRUE(buf->WriteAnsiString(ten));

  uint8_t c = 0;
  ASSERT_TRUE(buf->PeekChar(c));
  EXPECT_EQ(c, 'A');
  EXPECT_EQ(buf->PeekAnsiString(10), ten);
  EXPECT_EQ(AsString(buf->PeekData(10)), ten);
  uint8_t raw[10] = {};
  ASSERT_TRUE(buf->PeekInto(raw, 10));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 10), ten);
  EXPECT_TRUE(buf->PeekAnsiString(11).empty());

  // Reading continues from the start of the storage.
  EXPECT_EQ(AsString(buf->Read(6)), "ABCDEF");
  ASSERT_TRUE(buf->PeekChar(c));
  EXPECT_EQ(c, 'G');
  EXPECT_EQ(buf->ReadAnsiString(4), "GHIJ");
  EXPECT_EQ(buf->Amount(), 0u);
}

TEST_F(CircularBufferTest, ClearedFlagHidesDataUntilReadOnce) {
  ASSERT_TRUE(buf->WriteAnsiString("old"));
  buf->Clear();
  EXPECT_EQ(buf->Amount(), 0u);
  ASSERT_TRUE(buf->WriteAnsiString("new"));

  uint8_t c = 0;
  EXPECT_FALSE(buf->PeekChar(c));
  EXPECT_TRUE(buf->PeekAnsiString(1).empty());
  EXPECT_TRUE(buf->PeekData(1).empty());
  EXPECT_FALSE(buf->PeekInto(&c, 1));
  EXPECT_TRUE(buf->ReadAnsiString(3).empty());
  EXPECT_TRUE(buf->Read(3).empty());
  EXPECT_EQ(buf->Amount(), 3u) << "a refused read must not consume";

  EXPECT_TRUE(buf->BufferCleared());
  EXPECT_FALSE(buf->BufferCleared()) << "the flag is read once";
  ASSERT_TRUE(buf->PeekChar(c));
  EXPECT_EQ(c, 'n');

  // Clearing an empty buffer loses nothing, so it does not raise the flag.
  ASSERT_EQ(buf->ReadAnsiString(3), "new");
  buf->Clear();
  EXPECT_FALSE(buf->BufferCleared());
}

TEST_F(CircularBufferTest, IgnoredDataRaisesTheFlagButKeepsTheBytes) {
  ASSERT_TRUE(buf->WriteAnsiString("abc"));
  buf->SetReceivedDataIgnored();
  EXPECT_TRUE(buf->PeekAnsiString(3).empty());
  EXPECT_EQ(buf->Amount(), 3u);
  EXPECT_TRUE(buf->BufferCleared());
  EXPECT_EQ(buf->PeekAnsiString(3), "abc");
}

TEST_F(CircularBufferTest, ReceiveEventFollowsWritesAndFailedPeeks) {
  EXPECT_FALSE(ev.IsSet());
  ASSERT_TRUE(buf->WriteAnsiString("ab"));
  EXPECT_TRUE(ev.IsSet());
  EXPECT_EQ(buf->PeekAnsiString(2), "ab");
  EXPECT_TRUE(ev.IsSet()) << "a successful peek leaves the event alone";
  EXPECT_TRUE(buf->PeekAnsiString(3).empty());
  EXPECT_FALSE(ev.IsSet()) << "a reader must sleep until the next write";
  ASSERT_TRUE(buf->WriteAnsiString("c"));
  EXPECT_TRUE(ev.IsSet());
  buf->Clear();
  EXPECT_FALSE(ev.IsSet());
}

TEST_F(CircularBufferTest, ReceivedTimeIsTheTimeOfTheLastWrite) {
  EXPECT_EQ(buf->ReceivedTime(), 0.0);
  const TDateTime before = NowLocal();
  ASSERT_TRUE(buf->WriteAnsiString("a"));
  const TDateTime after = NowLocal();
  EXPECT_GE(buf->ReceivedTime(), before);
  EXPECT_LE(buf->ReceivedTime(), after);
  const TDateTime stamp = buf->ReceivedTime();
  EXPECT_FALSE(buf->WriteAnsiString(Filler(kCap, 3)));
  EXPECT_EQ(buf->ReceivedTime(), stamp) << "a refused write receives nothing";
}

TEST_F(CircularBufferTest, ConfirmOfMoreThanStoredChangesNothing) {
  ASSERT_TRUE(buf->WriteAnsiString("12345"));
  EXPECT_FALSE(buf->ConfirmPeekedData(6));
  EXPECT_EQ(buf->Amount(), 5u);
  EXPECT_EQ(Content(), "12345");
  EXPECT_TRUE(buf->ReadAnsiString(6).empty());
  EXPECT_EQ(buf->Amount(), 5u);
  EXPECT_TRUE(buf->ConfirmPeekedData(5));
  EXPECT_EQ(buf->Amount(), 0u);
}

// Where a frame is slipped in, depending on where the stored frames end. The
// storage offset puts the frame end and the partial frame on either side of the wrap.
struct InsertCase {
  const char* name;
  uint32_t startIndex;
  size_t frameLen;  // of the last complete frame, behind a 6-byte one
  char endByte;
  size_t partialLen;
  size_t firstPiece;  // the bytes arrive in two writes, cut here; 0: one write
};

class InsertAtBoundaryTest : public CircularBufferTest,
                             public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertAtBoundaryTest, PartialFrameMovesBehindTheInsertedFrame) {
  const InsertCase& tc = GetParam();
  if (tc.startIndex > 0) MoveIndicesTo(tc.startIndex);
  const std::string complete = Frame(6, 7) + Filler(tc.frameLen - 1, 1) + tc.endByte;
  const std::string next = Frame(12, 2);
  const std::string inserted = Frame(9, 3);
  const std::string stored = complete + next.substr(0, tc.partialLen);
  if (tc.firstPiece > 0) {
    ASSERT_TRUE(buf->WriteAnsiString(stored.substr(0, tc.firstPiece)));
    ASSERT_TRUE(buf->WriteAnsiString(stored.substr(tc.firstPiece)));
  } else {
    ASSERT_TRUE(buf->WriteAnsiString(stored));
  }

  ASSERT_TRUE(buf->InsertAnsiString(inserted));
  EXPECT_EQ(Content(), complete + inserted + next.substr(0, tc.partialLen));

  // The stream goes on where it stopped.
  ASSERT_TRUE(buf->WriteAnsiString(next.substr(tc.partialLen)));
  EXPECT_EQ(buf->ReadAnsiString(buf->Amount()), complete + inserted + next);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, InsertAtBoundaryTest,
    ::testing::Values(InsertCase{"ThreeBytesBehindAFrame", 0, 20, kBF, 3, 0},
                      InsertCase{"FrameEndBD", 0, 20, '\xBD', 3, 0},
                      InsertCase{"NothingBehindTheFrame", 0, 20, kBF, 0, 0},
                      InsertCase{"EndByteFirstOfAWrite", 0, 20, kBF, 3, 25},
                      InsertCase{"EndByteLastOfAWrite", 0, 20, '\xBD', 3, 26},
                      InsertCase{"FrameEndAfterTheWrap", kCap - 12, 8, kBF, 3, 0},
                      InsertCase{"FrameEndOnTheLastIndex", kCap - 14, 8, kBF, 3, 0},
                      InsertCase{"PartialFrameAcrossTheWrap", kCap - 16, 8, kBF, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Storage offsets for a partial frame: at the start, and ending on the last index
// so that the write index is 0 again.
class InsertWaitingTest : public CircularBufferTest,
                          public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InsertWaitingTest, InsertWaitsForTheNextFrameEnd) {
  if (GetParam() > 0) MoveIndicesTo(GetParam());
  const std::string inserted = Frame(9, 3);
  ASSERT_TRUE(buf->WriteAnsiString("abc"));  // a frame still arriving
  ASSERT_TRUE(buf->InsertAnsiString(inserted));
  EXPECT_EQ(Content(), "abc");

  ASSERT_TRUE(buf->WriteAnsiString("de"));  // still no frame end
  EXPECT_EQ(Content(), "abcde");

  // First frame end at p = 2: "f" and the end byte, the waiting frame, then the
  // rest with a whole frame and the start of the next.
  ASSERT_TRUE(buf->WriteAnsiString("f\xBDg\xBFh"));
  EXPECT_EQ(Content(), "abcdef\xBD" + inserted + "g\xBFh");

  ASSERT_TRUE(buf->WriteAnsiString("i\xBF"));
  EXPECT_EQ(Content(), "abcdef\xBD" + inserted + "g\xBFhi\xBF")
      << "the waiting frame is placed once";
}

INSTANTIATE_TEST_SUITE_P(Positions, InsertWaitingTest, ::testing::Values(0u, kCap - 3));

TEST_F(CircularBufferTest, WaitingFrameThatDoesNotFitBlocksTheWrite) {
  const std::string inserted = Frame(9, 3);
  ASSERT_TRUE(buf->WriteAnsiString("abc"));
  ASSERT_TRUE(buf->InsertAnsiString(inserted));
  const std::string tail = std::string("x") + kBF + Filler(kCap - 3 - 2 - inserted.size() + 1, 4);
  EXPECT_FALSE(buf->WriteAnsiString(tail));
  EXPECT_EQ(Content(), "abc");
  ASSERT_TRUE(buf->WriteAnsiString(tail.substr(0, tail.size() - 1)));
  EXPECT_EQ(buf->Amount(), kCap);
  EXPECT_EQ(buf->PeekAnsiString(5 + inserted.size()), std::string("abcx") + kBF + inserted);
}

TEST_F(CircularBufferTest, WaitingFrameGoesFirstWhenTheBufferEndsOnAFrameEnd) {
  const std::string waiting = Frame(9, 3);
  const std::string direct = Frame(7, 5);
  ASSERT_TRUE(buf->WriteAnsiString("abc"));
  ASSERT_TRUE(buf->InsertAnsiString(waiting));
  ASSERT_TRUE(buf->ConfirmPeekedData(3));       // the partial frame is dropped
  ASSERT_TRUE(buf->InsertAnsiString(direct));  // empty buffer: written at once
  ASSERT_TRUE(buf->WriteAnsiString("xyz"));
  EXPECT_EQ(Content(), direct + waiting + "xyz");
}

TEST_F(CircularBufferTest, FrameEndIsForgottenOnlyWhenConsumed) {
  const std::string a = Frame(10, 1);
  const std::string inserted = Frame(9, 3);
  ASSERT_TRUE(buf->WriteAnsiString(a + "pq"));

  // All of the frame but its end byte: the boundary is still known.
  ASSERT_TRUE(buf->ConfirmPeekedData(a.size() - 1));
  ASSERT_TRUE(buf->InsertAnsiString(inserted));
  EXPECT_EQ(Content(), kBF + inserted + "pq");

  // Consuming the inserted frame's end leaves only a partial frame: the next
  // insertion has to wait for a frame end.
  ASSERT_TRUE(buf->ConfirmPeekedData(1 + inserted.size()));
  ASSERT_TRUE(buf->InsertAnsiString(inserted));
  EXPECT_EQ(Content(), "pq");
}

TEST(CircularBufferNoEOL, TextStreamAppendsInsertionsAtTheEnd) {
  // Without a lock or event, as a single-threaded owner uses it.
  auto buf = std::make_unique<TCircularBuffer>(kNoLog, false, nullptr);
  buf->SetNoEOL();
  const std::string s = std::string("ab") + kBF + "cd";
  ASSERT_TRUE(buf->WriteAnsiString(s));
  ASSERT_TRUE(buf->InsertAnsiString("line\r\n"));
  EXPECT_EQ(buf->ReadAnsiString(buf->Amount()), s + "line\r\n");
  uint8_t c = 0;
  EXPECT_FALSE(buf->PeekChar(c));
}

// Frames of the test stream: length byte, filler, end byte. The reader frames
// by the length byte, so frame ends inside other data do not confuse it.
std::string StreamFrame(uint32_t seq) {
  const size_t len = 3 + (seq * 37) % 120;  // never a frame-end byte itself
  std::string f = Frame(len - 1, seq);
  f.insert(f.begin(), static_cast<char>(len));
  return f;
}

// Inserted frames are marked by a zero length byte and carry their number.
std::string InsertedFrame(uint32_t k) {
  return std::string(1, '\0') + static_cast<char>(k & 0x7F) + Filler(5, k) + kBF;
}

TEST(CircularBufferStream, InsertionsNeverSplitAFrame) {
  // A transport writing in arbitrary pieces and inserting frames of its own
  // now and then, a reader that only ever consumes whole frames; several times
  // around the storage.
  auto buf = std::make_unique<TCircularBuffer>(kNoLog, false, nullptr);
  std::mt19937 rng(12345);
  std::string pending;  // produced by the transport, not yet written
  uint32_t nextSeq = 0, expectSeq = 0, nextInsert = 0, expectInsert = 0;
  size_t moved = 0;
  while (moved < 3 * size_t{kCap}) {
    while (pending.size() < 4096) pending += StreamFrame(nextSeq++);
    const size_t piece = std::uniform_int_distribution<size_t>(1, 3000)(rng);
    if (buf->WriteAnsiString(std::string_view(pending).substr(0, piece))) pending.erase(0, piece);
    if (rng() % 7 == 0 && buf->InsertAnsiString(InsertedFrame(nextInsert))) ++nextInsert;

    const int frames = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < frames; ++i) {
      uint8_t len = 0;
      if (!buf->PeekChar(len)) break;
      if (len == 0) {
        const std::string got = buf->ReadAnsiString(8);
        if (got.empty()) break;
        ASSERT_EQ(got, InsertedFrame(expectInsert)) << "inserted frame " << expectInsert;
        ++expectInsert;
        continue;
      }
      const std::string got = buf->ReadAnsiString(len);
      if (got.empty()) break;
      ASSERT_EQ(got, StreamFrame(expectSeq)) << "frame " << expectSeq;
      ++expectSeq;
      moved += len;
    }
  }
  EXPECT_GT(expectInsert, 100u);
}

TEST(CircularBufferThreads, WriterAndReaderMoveEveryByte) {
  TEvent ev;
  auto buf = std::make_unique<TCircularBuffer>(kNoLog, true, &ev);
  constexpr size_t kTotal = 4u << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<bool> giveUp{false};

  std::thread writer([&] {
    std::string stream;
    uint32_t seq = 0;
    size_t written = 0, piece = 1;
    while (written < kTotal && !giveUp) {
      while (stream.size() < 2048) stream += StreamFrame(seq++);
      piece = piece % 1500 + 97;  // pieces that cut frames anywhere
      if (buf->WriteAnsiString(std::string_view(stream).substr(0, piece))) {
        stream.erase(0, piece);
        written += piece;
      } else {
        std::this_thread::yield();  // full: the reader makes room
      }
    }
    // Frames cut by the last piece get their tail.
    while (!stream.empty() && !giveUp) {
      if (buf->WriteAnsiString(stream)) break;
      std::this_thread::yield();
    }
  });

  size_t read = 0;
  uint32_t seq = 0;
  uint8_t frame[256];
  bool mismatch = false;
  while (read < kTotal && !mismatch) {
    if (std::chrono::steady_clock::now() > deadline) break;
    uint8_t len = 0;
    if (!buf->PeekChar(len) || !buf->PeekInto(frame, len)) {
      ev.WaitFor(200);
      continue;
    }
    const std::string expected = StreamFrame(seq);
    mismatch = std::string(reinterpret_cast<char*>(frame), len) != expected;
    EXPECT_FALSE(mismatch) << "frame " << seq;
    if (!buf->ConfirmPeekedData(len)) {
      ADD_FAILURE() << "confirm of a peeked frame failed";
      break;
    }
    ++seq;
    read += len;
  }
  giveUp = true;
  writer.join();
  EXPECT_GE(read, kTotal);
}

}  // namespace
