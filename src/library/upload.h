// The upload queue and the image host protocols.
#pragma once

namespace upload {

void start();

}  // namespace upload
