// How the clipboard server cuts a picture into property writes and which
// targets of a MULTIPLE request it serves.
#include "capture/clipboard_server.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

namespace imp = clipboard_server::imp;

TEST(ClipboardServer, AChunkIsASixteenthOfTheLargestRequest) {
  // Xvfb's big-request limit (in four-byte units), and the classic 256 KiB
  // limit without big requests.
  EXPECT_EQ(imp::chunk_limit(4194303), 1048575u);
  EXPECT_EQ(imp::chunk_limit(65535), 16383u);
  EXPECT_EQ(imp::chunk_limit(0), 4096u);  // never a loop of empty chunks
}

// The chunks each delete pulls, as {offset, length}; a transfer ends with one
// empty chunk, after which nothing more is written.
TEST(ClipboardServer, ChunksCoverTheBytesOnceAndEndWithAnEmptyOne) {
  struct Case {
    size_t size, limit;
    bool at_once;
    std::vector<std::pair<size_t, size_t>> chunks;
  };
  const std::vector<Case> cases = {
      {100, 100, true, {{0, 100}, {100, 0}}},
      {101, 100, false, {{0, 100}, {100, 1}, {101, 0}}},
      {300, 100, false, {{0, 100}, {100, 100}, {200, 100}, {300, 0}}},
      {2'500'000, 1'048'575, false, {{0, 1'048'575}, {1'048'575, 1'048'575}, {2'097'150, 402'850}, {2'500'000, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imp::at_once(c.size, true, c.limit), c.at_once) << c.size;
    imp::Transfer t{c.limit};
    std::vector<std::pair<size_t, size_t>> got;
    while (auto chunk = imp::next_chunk(t, c.size, true)) got.emplace_back(chunk->offset, chunk->length);
    EXPECT_EQ(got, c.chunks) << c.size;
    EXPECT_TRUE(t.ended);
    EXPECT_FALSE(imp::next_chunk(t, c.size, true));
  }
}

// Bytes still being made go out as they come, a whole chunk at a time: a
// delete that finds less writes nothing (an empty chunk would end the
// transfer), and the rest and the end go once they are all there.
TEST(ClipboardServer, BytesStillBeingMadeGoAsTheyComeAndEndOnlyWhenAllAreThere) {
  EXPECT_FALSE(imp::at_once(10, false, 100)) << "bytes not all there go incrementally, however few";
  imp::Transfer t{100};
  using Got = std::optional<std::pair<size_t, size_t>>;
  auto next = [&](size_t available, bool complete) -> Got {
    auto c = imp::next_chunk(t, available, complete);
    return c ? Got{{c->offset, c->length}} : std::nullopt;
  };
  EXPECT_EQ(next(0, false), std::nullopt);
  EXPECT_EQ(next(30, false), std::nullopt) << "less than a chunk waits";
  EXPECT_EQ(next(100, false), Got({0, 100}));
  EXPECT_EQ(next(250, false), Got({100, 100}));
  EXPECT_EQ(next(250, false), std::nullopt);
  EXPECT_FALSE(t.ended);
  EXPECT_EQ(next(260, true), Got({200, 60}));
  EXPECT_EQ(next(260, true), Got({260, 0}));
  EXPECT_TRUE(t.ended);
  EXPECT_EQ(next(260, true), std::nullopt);
}

// A clipboard manager's MULTIPLE request asks for every target at once: the
// pairs of the targets served keep their property, the others are refused.
TEST(ClipboardServer, AMultipleRequestIsAnsweredForTheTargetsServed) {
  constexpr uint32_t PNG = 300, TIMESTAMP = 301, TEXT = 302, TARGETS = 303, MULTIPLE = 304, A = 400, B = 401, C = 402,
                     D = 403;
  const uint32_t served[] = {PNG, TARGETS, TIMESTAMP};
  struct Case {
    std::vector<uint32_t> pairs, answered;
  };
  const std::vector<Case> cases = {
      {{TIMESTAMP, A, PNG, B, TEXT, C, TARGETS, D}, {TIMESTAMP, A, PNG, B, TEXT, 0, TARGETS, D}},
      {{PNG, A, PNG, B}, {PNG, A, PNG, B}},
      {{MULTIPLE, A, PNG, B}, {MULTIPLE, 0, PNG, B}},
      {{PNG, 0}, {PNG, 0}},
      {{TEXT, A, PNG}, {TEXT, 0}},  // a half pair at the end
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(imp::answer_pairs(c.pairs, served), c.answered);
}

}  // namespace
