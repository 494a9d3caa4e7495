#include "platform/PipeOutput.h"

// Windows has no output into a named pipe: the rooms' server that reads one
// runs on Linux. TOLVANE_PIPE is ignored there, and SDL's output plays. The
// members below exist for the engine to link; with no path named, no output
// is ever made.
struct TPipeOutput::TPipe {};

std::optional<std::string> TPipeOutput::PathFromEnvironment() {
  return std::nullopt;
}

TPipeOutput::TPipeOutput(std::string, size_t, size_t, TMix) {}

TPipeOutput::~TPipeOutput() = default;

bool TPipeOutput::Open() {
  return false;
}

void TPipeOutput::Close() {}

bool TPipeOutput::Lost() const {
  return false;
}

void TPipeOutput::Change(TUnheard, const std::function<bool()>& change) {
  change();
}
