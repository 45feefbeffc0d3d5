#include "library/ocr.h"

namespace ocr {

void start() {}

void want(std::vector<std::pair<uint64_t, std::filesystem::path>>) {}

}  // namespace ocr
