#include "kit/text_input.h"

namespace text_input {

void bind_keys() {}

}  // namespace text_input
