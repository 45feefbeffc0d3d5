// The UI kit in one include: its motion and animations (`motion`), its look
// and text styles (`look`), the widgets (`widgets`), the menus (`menu`), the
// wrapping row (`flow`) and the title bar (`title_bar`).
#pragma once
#include "kit/flow.h"
#include "kit/look.h"
#include "kit/menu.h"
#include "kit/motion.h"
#include "kit/title_bar.h"
#include "kit/widgets.h"
