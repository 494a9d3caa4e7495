// What the benchmark programs share: option parsing and the descriptor limit.
#pragma once

#include <sys/resource.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

// A whole number that fills the text, in the range of T.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A finite number of seconds that fills the text.
inline bool ParseSeconds(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(value);
}

// Each connection needs a descriptor: lifts the soft limit as far as allowed.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
