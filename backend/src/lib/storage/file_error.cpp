/*
 * Builds failure texts from error numbers; codes of the generic and system categories carry errno
 * values, and others give their own message.
 */
#include "storage/file_error.h"

#include <cstring>

namespace quenbrix {

std::string describe_errno(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string describe_file_error(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return describe_errno(error.value());
  }
  return error.message();
}

} // namespace quenbrix
