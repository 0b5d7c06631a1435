/*
 * Rethrows the stored exception to recover its message: what() for a std::exception, the caller's
 * Unknown text otherwise.
 */
#include "common/exceptiontext.h"

namespace zelk {

std::string ExceptionText(const std::exception_ptr& Error, std::string_view Unknown) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(Unknown);
  }
}

}  // namespace zelk
