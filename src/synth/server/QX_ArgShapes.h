#pragma once

// The argument types a command reads, checked before its handler runs: a
// string where a number is read, a number where a string is, or a bus
// mapping that names no bus ends the command with nothing changed, instead
// of a default (often node 0, the root) taking the argument's place.

#include "synth/server/QX_Errors.h"

struct World;

// The shape of the named command ("/n_free" or "n_free"), or null for a
// command whose arguments are not checked here.
const char* ArgShapes_For(const char* inName);

// kQXErr_WrongArgType or kQXErr_IndexOutOfRange when the arguments do not
// fit the shape, else kQXErr_None. Arguments past the end of the shape, and
// a group the message ends inside, are left to the handler.
QXErr ArgShapes_Check(const World* inWorld, const char* inShape, int inSize, const char* inData);
