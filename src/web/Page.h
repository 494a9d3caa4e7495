// The one HTML page of the jukebox.
#pragma once

#include <cstdint>

class TSession;

// Writes the page, line by line, into the session's answer.
int32_t SendPage(TSession& session);
