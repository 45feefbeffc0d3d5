#include "capture/paste_queue.h"

namespace paste_queue {

void start() {}

namespace imp {
void stop() {}
}  // namespace imp

}  // namespace paste_queue
