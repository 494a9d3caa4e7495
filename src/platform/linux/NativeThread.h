// A thread as Linux names it.
#pragma once

#include <pthread.h>

using TNativeThread = pthread_t;
