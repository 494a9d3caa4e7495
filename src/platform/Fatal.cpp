#include "platform/Fatal.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "platform/Log.h"

namespace {

[[noreturn]] void EndProcess() {
  // The lines logged before the exception go out first, as the log's
  // writer would have put them out.
  TApp::WriteOutAtEnd();
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      const char* text = e.what();
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    } catch (...) {
    }
  }
  _exit(255);
}

}  // namespace

void InstallFatalHandler() {
  std::set_terminate(EndProcess);
}
