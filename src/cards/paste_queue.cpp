#include "cards/paste_queue.h"

#include <fmt/format.h>

#include "services/paths.h"

namespace paste_queue {

void start() {}

// The queue is not built yet: the call is recorded and nothing is offered.
bool copy(std::vector<std::filesystem::path> files) {
  paths::log(fmt::format("paste queue asked for {} captures; it is not built yet", files.size()));
  return false;
}

namespace imp {
void stop() {}
}  // namespace imp

}  // namespace paste_queue
