// Placeholders for interface-table entries whose real bodies are not built
// yet. Each refuses its work without touching the caller's data, so a unit
// that reaches one fails the way it would on a refusal by the real code.

#include "synth/server/QX_PendingHooks.h"

#include "synth/server/QX_Errors.h"
#include "QX_Unit.h"

