#pragma once

// Everything a unit family includes to build its units.

#include "QX_BufGen.h"
#include "QX_Decay.h"
#include "QX_Graph.h"
#include "QX_InterfaceTable.h"
#include "QX_Node.h"
#include "QX_RGen.h"
#include "QX_Rate.h"
#include "QX_SndBuf.h"
#include "QX_Types.h"
#include "QX_Unit.h"
#include "QX_Wire.h"
#include "QX_World.h"
