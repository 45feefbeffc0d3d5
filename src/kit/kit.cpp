#include "kit/kit.h"

namespace kit {

void apply_motion() {}

}  // namespace kit
