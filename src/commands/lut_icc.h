#pragma once
// LUT files, LUT presets and ICC conversion.
#include "framework/command.h"

namespace orvelo::cmd {

void load_lut_file(Args a, Reply reply);
void apply_lut_to_pixels(Args a, Reply reply);
Answer list_lut_presets(Args& a);
void apply_icc_command(Args a, Reply reply);
Answer get_icc_description_command(Args& a);
void extract_icc_from_jpeg_bytes_command(Args a, Reply reply);

}  // namespace orvelo::cmd
