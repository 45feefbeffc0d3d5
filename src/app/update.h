// Self-update from the signed release feed.
#pragma once

namespace update {

// Starts the "update-check" thread and the UI task for its events.
void start();
// Installs the release on offer, if any.
void install();

}  // namespace update
