// Background reading of the text in captures.
#pragma once

namespace ocr {

void start();

}  // namespace ocr
