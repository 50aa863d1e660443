/*
 * Runs a command body on the blocking pool and turns anything it throws into an error answer, so
 * the reply goes out on either path.
 */
#include "framework/handlers.h"

#include "core/runtime.h"

namespace orvelo {

std::string join_error_text(const std::exception_ptr& e) {
  try {
    // Rethrowing recovers the exception's type; bad_alloc is caught before its base
    // std::exception, which would otherwise take it.
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "task panicked: memory allocation failed";
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

void run_blocking(Reply reply, std::string join_prefix, std::function<Answer()> body) {
  runtime::spawn_blocking([reply, prefix = std::move(join_prefix), body = std::move(body)]() mutable {
    Answer a;
    try {
      a = body();
    } catch (...) {
      a = Answer::error(prefix + join_error_text(std::current_exception()));
    }
    body = nullptr;  // free captured buffers before answering
    reply(std::move(a));
  });
}

}  // namespace orvelo
