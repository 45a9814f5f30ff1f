// The user-interface family has no unit kinds here; its unload hook has no work.

#include "synth/server/QX_Library.h"

void UIUGens_Unload() {}
