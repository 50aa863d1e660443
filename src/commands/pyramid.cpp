#include "commands/pyramid.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

void create_pyramid_command(Args, Reply reply) { reply(not_implemented("create_pyramid_command")); }
void create_pyramid_from_path_command(Args, Reply reply) { reply(not_implemented("create_pyramid_from_path_command")); }
Answer get_tile(Args&) { return not_implemented("get_tile"); }
Answer get_pyramid_meta(Args&) { return not_implemented("get_pyramid_meta"); }
Answer get_level_meta(Args&) { return not_implemented("get_level_meta"); }
Answer drop_pyramid(Args&) { return not_implemented("drop_pyramid"); }
void compute_pyramid_histogram_command(Args, Reply reply) { reply(not_implemented("compute_pyramid_histogram_command")); }
void create_pyramid_from_path_with_id_command(Args, Reply reply) { reply(not_implemented("create_pyramid_from_path_with_id_command")); }
void create_pyramid_with_id_command(Args, Reply reply) { reply(not_implemented("create_pyramid_with_id_command")); }
Answer get_tile_with_id_command(Args&) { return not_implemented("get_tile_with_id_command"); }
Answer get_pyramid_meta_with_id_command(Args&) { return not_implemented("get_pyramid_meta_with_id_command"); }
Answer get_level_meta_with_id_command(Args&) { return not_implemented("get_level_meta_with_id_command"); }
Answer drop_pyramid_with_id_command(Args&) { return not_implemented("drop_pyramid_with_id_command"); }
void compute_pyramid_histogram_with_id_command(Args, Reply reply) { reply(not_implemented("compute_pyramid_histogram_with_id_command")); }

}  // namespace orvelo::cmd
