// Load functions of the unit families that are not built yet. Each registers
// nothing; a family's real load function replaces its line here.

#include "QX_Library.h"

void LinkUGen_Load(InterfaceTable*) {}
