// What happens to an exception that no code catches.
#pragma once

// From now on an exception that escapes any thread ends the whole process: the
// log writes out what it holds (TApp::WriteOutAtEnd), the exception's text goes
// to standard error without a line end, and the exit status is 255.
void InstallFatalHandler();
