// The palette edits of a pack, explicit only: the palette files of a
// folder, as `extract --palettes` wrote them and an editor changed them, or
// the PLTE colours of the indexed images, taken as a recolour of the
// palette each is shown with (an editor's colormap dialog: the same entries
// in the same order, new colours).
#pragma once

#include <mirabon.h>

#include "pack/pack.h"
#include "pack/pack_images.h"

// Each palette the images show that has a file in request.palettes_dir
// (NAME_palette_PPP.gpl or .txt, NAME the input's file name) gets its
// colours; a .gpl entry keeps its alpha. False after a message.
bool put_palette_files(const pack_request& request, mirabon_container* container, mirabon_edit* edit,
                       const pack_images& images);

// Each palette gets the colours of the indexed images shown with it whose
// PLTE holds as many entries; all of them must agree. False after a message.
bool put_palettes_from_images(const pack_request& request, mirabon_container* container, mirabon_edit* edit,
                              const pack_images& images);
