#include <gtest/gtest.h>
#include <zstd.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack/attached.h"
#include "pack/entries.h"
#include "payload/payload.h"
#include "support.h"

namespace {

const char* const kDecodeFailure = vt::kDecodeFailurePattern;
const char kNoHeader[] = "^Error, couldn't find attached data header\\.\n$";

std::string attached(const std::string& stream, int level = 3, int window_log = 0) {
  CompressOptions options;
  options.level = level;
  options.window_log = window_log;
  return attached_data_from_stream(stream, options);
}

std::string read_text() {
  std::vector<char> buffer(ENTRY_NAME_CAPACITY);  // exact size: overruns show
  payload_read_text(buffer.data());
  return std::string(buffer.data());
}

uint64_t read_u64() {
  unsigned char bytes[8];
  payload_read_bytes(bytes, 8);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

uint32_t read_u32() {
  unsigned char bytes[4];
  payload_read_bytes(bytes, 4);
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads the stream a byte at a time up to n bytes.
std::string read_bytewise(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char byte;
    payload_read_byte(&byte);
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// Every field crosses the 131072-byte window boundary at least once when
// the first file leaves `offset` bytes before the boundary.
TEST(PayloadStream, RecordsStraddlingWindowBoundaries) {
  for (size_t before_boundary : {1u, 3u, 5u, 9u, 13u, 20u}) {
    SCOPED_TRACE(before_boundary);
    EntryStreamWriter writer;
    // Header of the first record: "a\0" flags size checksum = 15 bytes.
    std::string first = vt::noise(PAYLOAD_WINDOW_SIZE - 15 - before_boundary, 1);
    std::string second = vt::noise(3 * PAYLOAD_WINDOW_SIZE + 7, 2);
    writer.add_file("a", ENTRY_EXECUTABLE, first);
    writer.add_file("dir/second-name", 0, second);
    writer.add_link("dir/link", "../a");
    writer.finish();
    std::string data = attached(writer.bytes());

    payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EXPECT_EQ(read_text(), "a");
    EXPECT_EQ(read_bytewise(1)[0], ENTRY_EXECUTABLE);
    EXPECT_EQ(read_u64(), first.size());
    EXPECT_EQ(read_u32(), stored_checksum(first));
    std::string content(first.size(), '\0');
    payload_read_bytes(content.data(), content.size());
    EXPECT_EQ(content, first);
    EXPECT_EQ(read_text(), "dir/second-name");
    EXPECT_EQ(read_bytewise(1)[0], 0);
    EXPECT_EQ(read_u64(), second.size());
    EXPECT_EQ(read_u32(), stored_checksum(second));
    // Odd piece sizes, one of them larger than a window.
    std::string got;
    size_t piece = 1;
    while (got.size() < second.size()) {
      size_t n = std::min(piece, second.size() - got.size());
      std::string part(n, '\0');
      payload_read_bytes(part.data(), n);
      got += part;
      piece = piece * 7 + 3;
    }
    EXPECT_EQ(got, second);
    EXPECT_EQ(read_text(), "dir/link");
    EXPECT_EQ(read_bytewise(1)[0], ENTRY_SYMLINK);
    EXPECT_EQ(read_text(), "../a");
    EXPECT_EQ(read_text(), "");
    payload_close();
  }
}

// Highly compressible data: the first decode consumes all input, and the
// rest is collected from the decoder only because the window was full.
TEST(PayloadStream, DrainsDecoderAfterInputIsConsumed) {
  for (size_t size : {PAYLOAD_WINDOW_SIZE * 4 - 12, PAYLOAD_WINDOW_SIZE * 5 + 17}) {
    SCOPED_TRACE(size);
    EntryStreamWriter writer;
    std::string zeros(size, '\0');
    writer.add_file("z", 0, zeros);
    writer.finish();
    std::string data = attached(writer.bytes(), 19);
    ASSERT_LT(data.size(), 1000u);
    payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EXPECT_EQ(read_text(), "z");
    read_bytewise(1);
    EXPECT_EQ(read_u64(), size);
    read_u32();
    std::string content(size, 'x');
    payload_read_bytes(content.data(), size);
    EXPECT_EQ(content, zeros);
    EXPECT_EQ(read_text(), "");
    payload_close();
  }
}

TEST(PayloadStream, OnlyTheEndRecord) {
  EntryStreamWriter writer;
  writer.finish();
  // Anything after the end record, decoded or trailer, is never looked at.
  std::string data = attached(writer.bytes() + "garbage after the end");
  data.replace(data.size() - 8, 8, "XXXXXXXX");
  payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EXPECT_EQ(read_text(), "");
  payload_close();
}

void read_everything(const std::string& data) {
  payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  for (;;) {
    std::string name = read_text();
    if (name.empty()) break;
    unsigned char flags;
    payload_read_byte(&flags);
    if (flags & ENTRY_SYMLINK) {
      read_text();
      continue;
    }
    uint64_t size = read_u64();
    read_u32();
    std::string content(size, '\0');
    if (size > 0) payload_read_bytes(content.data(), size);
  }
  payload_close();
}

TEST(PayloadStreamDeathTest, FailuresEndWithTheirMessage) {
  EntryStreamWriter writer;
  writer.add_file("app", ENTRY_EXECUTABLE, vt::noise(300000, 3));
  writer.add_file("data", 0, vt::noise(1000, 4));
  writer.finish();
  const std::string good = attached(writer.bytes());

  EntryStreamWriter unterminated;
  unterminated.add_file("app", 0, "content");
  std::string no_end_record = attached(unterminated.bytes());

  std::string corrupt = good;
  vt::break_block(corrupt, 1);

  std::string long_name = attached(std::string(ENTRY_NAME_CAPACITY, 'n') + std::string(1, '\0'));

  std::string truncated = good.substr(0, good.size() - 20);

  struct {
    const char* what;
    std::string data;
    const char* message;  // a regular expression
  } cases[] = {
      {"magic byte 0", "XVZ" + good.substr(3), kNoHeader},
      {"magic byte 1", "QXZ" + good.substr(3), kNoHeader},
      {"magic byte 2", "QVX" + good.substr(3), kNoHeader},
      {"shorter than the magic", "QV", kNoHeader},
      {"frame ends before the end record", no_end_record, kDecodeFailure},
      {"corrupt byte in the frame", corrupt, kDecodeFailure},
      {"frame cut short", truncated, kDecodeFailure},
      {"name without terminator in the buffer", long_name, kDecodeFailure},
  };
  // The message goes to standard output; death tests only see standard
  // error, so the dying child sends one to the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          dup2(2, 1);
          read_everything(c.data);
        },
        testing::ExitedWithCode(2), c.message);
  }
  read_everything(good);  // and the undamaged data reads through
}

// The list of frames the index holds for data (the stream reads only the
// offsets).
std::string frame_list(const std::string& data) {
  std::string list;
  for (const AttachedFrame& frame : attached_frames(data)) {
    unsigned char entry[INDEX_FRAME_BYTES] = {};
    store_little_endian(entry, frame.offset, INDEX_FRAME_OFFSET_BYTES);
    list.append(reinterpret_cast<const char*>(entry), sizeof entry);
  }
  return list;
}

// Names and contents, in stream order, as the reader gives them.
std::string read_all_records(const std::string& data, const PayloadFrames* frames) {
  payload_open(reinterpret_cast<const unsigned char*>(data.data()), data.size(), false, frames);
  std::string seen;
  for (;;) {
    std::string name = read_text();
    seen += name + '\n';
    if (name.empty()) break;
    unsigned char flags;
    payload_read_byte(&flags);
    if (flags & ENTRY_SYMLINK) {
      seen += read_text() + '\n';
      continue;
    }
    uint64_t size = read_u64();
    read_u32();
    std::string content(size, '\0');
    // Pieces that cross the frames' ends at odd places.
    for (size_t at = 0; at < size;) {
      size_t n = std::min<size_t>(size - at, 40000 + at % 7);
      payload_read_bytes(content.data() + at, n);
      at += n;
    }
    seen += content + '\n';
  }
  payload_close();
  return seen;
}

// Many small files, one larger than a frame, a link: frames decoded on any
// number of threads give the stream that one decoder gives.
class FramedStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EntryStreamWriter writer;
    for (int i = 0; i < 60; ++i) writer.add_file("small-" + std::to_string(i), 0, vt::noise(100000 + 77 * i, i));
    writer.add_file("large", ENTRY_EXECUTABLE, vt::noise(2 * PAYLOAD_FRAME_SIZE + 999, 7));
    writer.add_link("link", "large");
    writer.add_file("last", 0, "the last file");
    writer.finish();
    // Frames of PAYLOAD_FRAME_SIZE, a dozen of them.
    data_ = new std::string(attached(writer.bytes(), 1, 22));
    list_ = new std::string(frame_list(*data_));
    expected_ = new std::string(read_all_records(*data_, nullptr));
  }
  static void TearDownTestSuite() {
    delete data_;
    delete list_;
    delete expected_;
  }
  static PayloadFrames frames(int threads) {
    return PayloadFrames{reinterpret_cast<const unsigned char*>(list_->data()), list_->size() / INDEX_FRAME_BYTES,
                         threads};
  }
  static std::string* data_;
  static std::string* list_;
  static std::string* expected_;
};

std::string* FramedStream::data_;
std::string* FramedStream::list_;
std::string* FramedStream::expected_;

TEST_F(FramedStream, SameRecordsForEveryThreadCount) {
  ASSERT_GE(list_->size() / INDEX_FRAME_BYTES, 4u);
  ASSERT_GT(expected_->size(), 3 * PAYLOAD_FRAME_SIZE);
  for (int threads : {1, 2, 3, 4, 0}) {
    SCOPED_TRACE(threads);
    PayloadFrames list = frames(threads);
    EXPECT_TRUE(read_all_records(*data_, &list) == *expected_);
  }
}

// A list that does not describe the data is not followed: the frames are
// read as one stream, as without a list.
TEST_F(FramedStream, ListThatDoesNotFitIsNotFollowed) {
  std::string shifted = *list_;
  shifted[INDEX_FRAME_BYTES] = static_cast<char>(shifted[INDEX_FRAME_BYTES] + 1);
  std::string first_wrong = *list_;
  first_wrong[0] = 4;
  std::string beyond = *list_;
  store_little_endian(reinterpret_cast<unsigned char*>(beyond.data()) + beyond.size() - INDEX_FRAME_BYTES,
                      data_->size(), INDEX_FRAME_OFFSET_BYTES);
  for (const std::string* list : {&shifted, &first_wrong, &beyond}) {
    PayloadFrames wrong{reinterpret_cast<const unsigned char*>(list->data()), list->size() / INDEX_FRAME_BYTES, 2};
    EXPECT_TRUE(read_all_records(*data_, &wrong) == *expected_);
  }
}

// Damage in a later frame is reported where the reader reaches it, with the
// message of one decoder; a stop signal ends the reader even while it waits
// for threads that have stopped.
TEST_F(FramedStream, FailuresAndStopsAsWithOneDecoder) {
  std::vector<AttachedFrame> frames_found = attached_frames(*data_);
  std::string damaged = *data_;
  vt::break_block(damaged, 0, frames_found[2].offset);
  PayloadFrames list = frames(2);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        read_all_records(damaged, &list);
      },
      testing::ExitedWithCode(2), kDecodeFailure);
  EXPECT_EXIT(
      {
        payload_open(reinterpret_cast<const unsigned char*>(data_->data()), data_->size(), false, &list);
        read_text();
        pending_stop_signal = SIGTERM;
        // Well past the frames the threads took before the stop.
        std::string content(3 * PAYLOAD_FRAME_SIZE, '\0');
        payload_read_bytes(content.data(), content.size());
        exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(PayloadStream, LargeWindowFrameIsAccepted) {
  EntryStreamWriter writer;
  writer.add_file("f", 0, vt::noise(5000, 5));
  writer.finish();
  CompressOptions options;
  options.level = 3;
  options.window_log = 27;
  std::string data = attached_data_from_stream(writer.bytes(), options);
  read_everything(data);
}

}  // namespace
