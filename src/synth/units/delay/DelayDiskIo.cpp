// The disk-streaming family: it has no unit kinds in this server, so loading
// and unloading it do nothing.

#include "synth/server/QX_Library.h"

void DiskIO_Load(InterfaceTable*) {}
void DiskIO_Unload() {}
