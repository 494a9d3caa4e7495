// A thread as POSIX systems name it.
#pragma once

#include <pthread.h>

using TNativeThread = pthread_t;
