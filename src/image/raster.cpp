#include "image/raster.h"

#include "image/untile.h"

bool render_rgba(const image_request& request, texel_source texels, unsigned char* rgba)
{
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    return untile_image(texels, request.width, request.height, request.format.bits_per_texel, colours, rgba);
}
