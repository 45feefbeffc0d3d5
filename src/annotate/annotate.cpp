#include "annotate/annotate.h"

#include <fmt/format.h>

#include "services/paths.h"

namespace annotate {

// The window is not built yet: the call is recorded so callers can be checked.
void open(uint64_t id) { paths::log(fmt::format("drawing window asked for, capture {}", id)); }

}  // namespace annotate
