#include "library/history.h"

namespace history {

void start(std::filesystem::path) {}

}  // namespace history
