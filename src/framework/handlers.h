#pragma once
// Running a command body on the blocking pool from an asynchronous handler.
#include <functional>
#include <string>

#include "framework/command.h"

namespace orvelo {

// Runs `body` on the blocking pool and answers its result; a body that throws is answered with
// `join_prefix` followed by the failure's description.
void run_blocking(Reply reply, std::string join_prefix, std::function<Answer()> body);

// The description of a body that ended abnormally.
std::string join_error_text(const std::exception_ptr& e);

}  // namespace orvelo
