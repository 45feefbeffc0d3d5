// The move of the earlier product's data folder over to the current name.
#pragma once
#include <functional>

namespace paths {

// Moves the earlier product's data folder over to the current name.
void carry_over(bool after_update);

namespace imp {
// Tests: a step that runs in carry-over after the old folder was looked
// through and before its files are deleted.
void set_carry_over_step(std::function<void()> step);
}  // namespace imp

}  // namespace paths
