// Start-up hook of the FFT layer. The layer keeps no process-wide tables
// yet; the hook stays so that world construction has its fixed order.

#include "QX_Library.h"

void InitializeFFTTables() {}
