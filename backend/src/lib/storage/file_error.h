#pragma once

#include <string>
#include <system_error>

namespace quenbrix {

// The system's text for a file error, as failure texts show it:
// "No such file or directory (os error 2)".
std::string describe_file_error(const std::error_code& error);
std::string describe_errno(int error_number);

} // namespace quenbrix
