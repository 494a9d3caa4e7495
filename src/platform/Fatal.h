// What happens to an exception that no code catches.
#pragma once

// From now on an exception that escapes any thread ends the whole process: its
// text goes to standard error without a line end, and the exit status is 255.
void InstallFatalHandler();
