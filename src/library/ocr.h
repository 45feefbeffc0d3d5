// Background reading of the text in captures.
#pragma once
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace ocr {

void start();
// Queues captures, as (capture id, file path) pairs, for reading.
void want(std::vector<std::pair<uint64_t, std::filesystem::path>> captures);

}  // namespace ocr
