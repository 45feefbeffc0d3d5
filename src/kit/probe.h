// Test builds: a read-only look at the app's visible widgets, so end-to-end
// tests can find a control by its element id and click where it really is.
#pragma once

namespace probe {

#ifdef QUARLOX_TEST_BUILD
// Registers the "probe <id>" test command. It logs
// "probe <id>: <x> <y> <w> <h> | <text>" in root pixels for the first visible
// widget named <id> in a visible window, or "probe <id>: not found".
void register_command();
#endif

}  // namespace probe
