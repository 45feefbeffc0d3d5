#include "library/upload.h"

namespace upload {

void start() {}

}  // namespace upload
