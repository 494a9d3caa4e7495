// The bytes of the console writer's lines on their way to standard output.
#pragma once

#include <string_view>

// Writes the bytes to standard output in one write, repeated only for what a
// pipe did not take, so that a line is out when this returns. Raises
// TStreamError("Error writing to stream") when standard output refuses them.
// On Windows a console shows them as UTF-8; a redirected standard output gets
// exactly these bytes.
void WriteStandardOutput(std::string_view bytes);

// Whether standard output is a console or a terminal, where a person reads it,
// rather than a pipe, a file or a service's journal.
bool IsStandardOutputConsole();
