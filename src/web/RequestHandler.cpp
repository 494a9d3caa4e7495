#include "web/RequestHandler.h"

// Placeholder until the page lands: no answer.
int32_t HandleRequest(TSession&) { return 0; }
