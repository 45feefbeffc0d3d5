#include "library/ocr.h"

namespace ocr {

void start() {}

}  // namespace ocr
