// printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace utils {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace utils
