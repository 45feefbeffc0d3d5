// Pasting several captures one after another from one clipboard item.
#pragma once

namespace paste_queue {

void start();

namespace imp {
// Leaves the picture the queue offers on the clipboard and drops the queue.
void stop();
}  // namespace imp

}  // namespace paste_queue
