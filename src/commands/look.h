#pragma once
// Look files and built-in look presets.
#include "framework/command.h"

namespace orvelo::cmd {

Answer export_look_file(Args& a);
Answer import_look_file(Args& a);
Answer list_look_presets(Args& a);

}  // namespace orvelo::cmd
