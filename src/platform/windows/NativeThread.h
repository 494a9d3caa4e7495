// A thread as Windows names it: its HANDLE, spelled without <windows.h>.
#pragma once

using TNativeThread = void*;
