#include "commands/look.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

Answer export_look_file(Args&) { return not_implemented("export_look_file"); }
Answer import_look_file(Args&) { return not_implemented("import_look_file"); }
Answer list_look_presets(Args&) { return not_implemented("list_look_presets"); }

}  // namespace orvelo::cmd
