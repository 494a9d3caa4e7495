// What a request's Accept-Encoding header allows the answer to be coded as.
#pragma once

#include <string_view>

// True when the header's value accepts gzip: a "gzip" or "x-gzip" coding (in
// any case) with a weight above 0, or else "*" with a weight above 0. A value
// that is not a well-formed list of codings with optional weights accepts
// nothing, as does an empty one.
bool AcceptsGzip(std::u16string_view acceptEncoding);
