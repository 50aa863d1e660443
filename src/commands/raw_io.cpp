#include "commands/raw_io.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

void decode_raw_preview(Args, Reply reply) { reply(not_implemented("decode_raw_preview")); }

}  // namespace orvelo::cmd
