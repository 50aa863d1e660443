#pragma once
// Tile pyramid commands: the image-id store over the engine registry.
#include "shell/command.h"

namespace orvelo::cmd {

void create_pyramid_command(Args a, Reply reply);
void create_pyramid_from_path_command(Args a, Reply reply);
Answer get_tile(Args& a);
Answer get_pyramid_meta(Args& a);
Answer get_level_meta(Args& a);
Answer drop_pyramid(Args& a);
void compute_pyramid_histogram_command(Args a, Reply reply);
void create_pyramid_from_path_with_id_command(Args a, Reply reply);
void create_pyramid_with_id_command(Args a, Reply reply);
Answer get_tile_with_id_command(Args& a);
Answer get_pyramid_meta_with_id_command(Args& a);
Answer get_level_meta_with_id_command(Args& a);
Answer drop_pyramid_with_id_command(Args& a);
void compute_pyramid_histogram_with_id_command(Args a, Reply reply);

}  // namespace orvelo::cmd
