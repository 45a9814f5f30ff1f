#pragma once

// The argument types a command reads, checked before its handler runs: a
// string where a number is read, a number where a string is, a bus mapping
// that names no bus, a control name with no value after it, or a control
// index past the synth's controls ends the command with nothing changed,
// instead of a default (often node 0, the root) taking the argument's place.

#include "synth/server/QX_Errors.h"

#include <cstddef>

struct World;
struct QX_ArgShape;

// The shape of the named command ("/n_free" or "n_free"), or null for a
// command whose arguments are not checked here.
const QX_ArgShape* ArgShapes_For(const char* inName);

// kQXErr_WrongArgType or kQXErr_IndexOutOfRange when the arguments do not
// fit the shape, with what was wrong in outDetail ("argument 2 (node ID)
// must be an int, got a string"; client text escaped); else kQXErr_None and
// an empty detail. Arguments past the end of the shape, and a head the
// message ends inside, are left to the handler.
QXErr ArgShapes_Check(const World* inWorld, const QX_ArgShape* inShape, int inSize, const char* inData,
                      char* outDetail, size_t inDetailSize);
