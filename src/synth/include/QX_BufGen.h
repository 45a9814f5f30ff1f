#pragma once

struct World;
struct SndBuf;
struct qx_msg_iter;

// A buffer-fill routine ("/b_gen"): reads its own arguments from the reader,
// which stands after the routine's name.
typedef void (*BufGenFunc)(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
