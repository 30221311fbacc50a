#pragma once
// The root of the exceptions raised by every layer of the engine. what() is
// always the exact message text the user sees.

#include <stdexcept>
#include <string>

namespace bidlark {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace bidlark
