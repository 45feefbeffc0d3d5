#include "app/update.h"

namespace update {

void start() {}
void install() {}

}  // namespace update
