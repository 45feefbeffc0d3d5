// The single-instance lock: quarlox.lock in the data folder, held while the
// program runs.
#pragma once

namespace paths {

// True when this copy may run (it holds the lock until the process ends).
bool claim_single_instance();

}  // namespace paths
