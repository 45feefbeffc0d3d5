// What text reading makes of a picture: its words with their boxes, and the
// records kept of it. The reader's platform side and the worker both use
// these, so they stand on their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ocr {

// One recognised word in capture pixels, origin at the top-left corner.
struct Word {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::string text;
  bool operator==(const Word&) const = default;
};

// One record of "text.jsonl".
struct Line {
  uint64_t id = 0;
  std::string text;  // the capture's lines joined by "\n"
  bool boxes = false;
  bool operator==(const Line&) const = default;
};

// What the recogniser made of one picture.
struct Reading {
  std::string text;
  std::vector<Word> words;
};

}  // namespace ocr
