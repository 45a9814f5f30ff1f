/*
 * Holds the block timing, zero until a bring-up stores real values.
 */
#include "block/BlockTiming.h"

int64_t g_block_increment = 0;
double g_osc_to_samples = 0.0;
