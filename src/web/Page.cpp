#include "web/Page.h"

// Placeholder until the page lands.
int32_t SendPage(TSession&) { return 0; }
