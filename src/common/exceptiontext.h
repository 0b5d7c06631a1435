// The text that the services journal for a failure caught with catch (...).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zelk {

// The what() of a std::exception; Unknown for anything else thrown.
std::string ExceptionText(const std::exception_ptr& Error, std::string_view Unknown);

}  // namespace zelk
