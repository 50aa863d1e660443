// The one compiled copy of stb_image in the program, allocating through the engine's large-buffer
// hooks. Other engine files include <stb_image.h> for declarations only.
#include "pyramid_memory.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_MALLOC(sz) ::orvelo::engine::decoder_malloc(sz)
#define STBI_REALLOC(p, newsz) ::orvelo::engine::decoder_realloc(p, newsz)
#define STBI_FREE(p) ::orvelo::engine::decoder_free(p)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb_image.h>
