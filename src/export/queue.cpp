#include "export/queue.h"

namespace orvelo {

std::unique_ptr<ExportQueue> start_export_queue(App&) { return std::make_unique<ExportQueue>(); }

}  // namespace orvelo
