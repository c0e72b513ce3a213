/*
 * Picks the side margin: 419 gives 24, 420 gives 40.
 */
#include "screens/screen_layout.h"

int ScreenLayout::sideMargin(qreal availableWidth)
{
    return availableWidth >= wideBreakpoint ? wideSideMargin : narrowSideMargin;
}
