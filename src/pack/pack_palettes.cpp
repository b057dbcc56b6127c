/*
 * Turns new palette colours, read from palette files or from the PLTE of indexed images, into
 * palette changes on the edit. Both ways in first take a snapshot of the palettes as the container
 * holds them, indexed by palette number, and leave alone a palette that has no image to show it.
 * New colours are compared with that snapshot or with one another before set_colours hands them to
 * the library. A refusal is told on the request's error stream and comes back as false, but
 * nothing here takes back a palette already set.
 */
#include "pack/pack_palettes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/messages.h"
#include "edit/png_input.h"
#include "palette_file/palette_file.h"

namespace {

// A palette as the container holds it, read through the first image that
// shows it.
struct palette_now {
    const pack_image* shown_by;  // null: no image shows it
    size_t entries;              // 16 or 256
    unsigned char rgba[256][4];
};

// The palettes the images show, with their colours now; null when memory
// runs out.
palette_now* palettes_now(mirabon_container* container, const pack_images& all, int count)
{
    // One element more than needed, so that a container without palettes does not ask for zero
    // bytes, for which calloc may return null and look like a lack of memory. The zeroing also
    // makes every shown_by null, which the loop relies on.
    auto* now = static_cast<palette_now*>(std::calloc(size_t(count) + 1, sizeof(palette_now)));
    for (size_t i = 0; now != nullptr && i < all.count; ++i) {
        const pack_image& image = all.images[i];
        const int p = image.change.palette;
        // The first image whose palette can be read stands for it. When the read below fails,
        // shown_by stays null and a later image with the same palette gets its try.
        if (p < 0 || p >= count || now[p].shown_by != nullptr)
            continue;
        size_t entries = 0;
        if (mirabon_get_palette_rgba(container, image.change.set_index, image.change_index, &now[p].rgba[0][0],
                                     sizeof now[p].rgba, &entries) == MIRABON_OK &&
            entries != 0) {
            now[p].shown_by = &image;
            now[p].entries = entries;
        }
    }
    return now;
}

// The library's words for a refused palette, under the file that gave it.
void refuse_palette(const pack_request& r, const char* file, const mirabon_edit* edit)
{
    const char* message = mirabon_edit_message(edit);
    size_t length = std::strlen(message);
    if (length != 0 && message[length - 1] == '\n')
        --length;
    // The hint hangs on the library's wording: were that phrase to change, the message would still
    // be printed, but without the way out.
    const bool colour = std::strstr(message, "no 16-bit entry holds") != nullptr;
    complain(r.err, file, "%.*s%s", int(length), message, colour ? " (--nearest takes the nearest)" : "");
}

bool set_colours(const pack_request& r, const char* file, mirabon_edit* edit, int palette, const unsigned char* rgba,
                 size_t entries)
{
    if (mirabon_edit_set_palette_rgba(edit, palette, rgba, entries, r.nearest ? MIRABON_EDIT_NEAREST : 0u) ==
        MIRABON_OK)
        return true;
    refuse_palette(r, file, edit);
    return false;
}

char* palette_path(const pack_request& r, int palette, palette_format format)
{
    const char* slash = std::strrchr(r.input_path, '/');
    const char* base = slash != nullptr ? slash + 1 : r.input_path;
    // Measured by a first call that writes nothing, plus one for the NUL. Input "a/b.bin", folder
    // "out" and palette 3 as hex give "b.bin_palette_003.txt", 21 characters, so 3 + 1 + 22 = 26
    // bytes are asked for.
    const size_t name_size = palette_file_name(base, palette, format, nullptr, 0) + 1;
    const size_t dir_size = std::strlen(r.palettes_dir);
    auto* path = static_cast<char*>(allocate_or_null(uint64_t(dir_size) + 1 + name_size));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, r.palettes_dir, dir_size);
    size_t at = dir_size;
    if (dir_size == 0 || r.palettes_dir[dir_size - 1] != '/')
        path[at++] = '/';
    palette_file_name(base, palette, format, path + at, name_size);
    return path;
}

// One palette file read as the palette's new colours; false when it is not
// there (`found` false) or after a message.
bool read_one_file(const pack_request& r, const char* path, palette_format format, const palette_now& now,
                   palette_colours& colours, bool& found)
{
    found = false;
    struct stat info {};
    if (stat(path, &info) != 0)
        return false;
    // Set before the read, so that the caller can tell a bad file, which makes put_palette_files
    // fail, from one that is not there, which does not.
    found = true;
    unsigned char* data = nullptr;
    size_t size = 0;
    if (!read_whole(path, r.err, data, size, true)) {
        complain(r.err, path, "cannot be read");
        return false;
    }
    char message[256];
    const bool read = read_palette_file(format, data, size, now.entries, colours, message, sizeof message);
    // Can go before the verdict is looked at: the message and the colours are copies and do not
    // point into it.
    std::free(data);
    if (!read) {
        complain(r.err, path, "%s", message);
        return false;
    }
    // A file without alpha leaves each entry's as it is.
    if (!colours.has_alpha)
        for (size_t e = 0; e < colours.count; ++e)
            colours.rgba[e][3] = now.rgba[e][3];
    return true;
}

}  // namespace

bool put_palette_files(const pack_request& r, mirabon_container* container, mirabon_edit* edit,
                       const pack_images& all)
{
    mirabon_container_info info{};
    info.size = sizeof info;
    mirabon_get_info(container, &info);
    palette_now* now = palettes_now(container, all, info.palette_count);
    if (now == nullptr) {
        complain(r.err, r.input_path, "not enough memory to pack it");
        return false;
    }
    bool ok = true;
    for (int p = 0; p < info.palette_count; ++p) {
        if (now[p].shown_by == nullptr)
            continue;
        char* hex_path = palette_path(r, p, palette_format::hex);
        char* gimp_path = palette_path(r, p, palette_format::gimp);
        palette_colours hex{};
        palette_colours gimp{};
        bool hex_found = false;
        bool gimp_found = false;
        const bool hex_read = hex_path != nullptr && read_one_file(r, hex_path, palette_format::hex, now[p], hex, hex_found);
        // Read whatever became of the hex file, so that one run tells what is wrong with either.
        const bool gimp_read =
            gimp_path != nullptr && read_one_file(r, gimp_path, palette_format::gimp, now[p], gimp, gimp_found);
        if (hex_path == nullptr || gimp_path == nullptr) {
            complain(r.err, r.input_path, "not enough memory to pack it");
            ok = false;
        } else if ((hex_found && !hex_read) || (gimp_found && !gimp_read)) {
            ok = false;
        } else {
            // extract writes both; the one edited since is the one that
            // differs from the palette. Both edited apart cannot be told.
            const bool hex_edited = hex_read && std::memcmp(hex.rgba, now[p].rgba, 4 * hex.count) != 0;
            const bool gimp_edited = gimp_read && std::memcmp(gimp.rgba, now[p].rgba, 4 * gimp.count) != 0;
            // Two files edited to the same colours pass, and the hex one is then used.
            if (hex_edited && gimp_edited && std::memcmp(hex.rgba, gimp.rgba, 4 * hex.count) != 0) {
                complain(r.err, gimp_path, "gives palette %d other colours than %s, and both differ from it; keep "
                         "the one you edited", p, hex_path);
                ok = false;
            } else if (hex_edited || gimp_edited) {
                const palette_colours& colours = hex_edited ? hex : gimp;
                // set_colours stands before ok, so that it still runs after an earlier palette has
                // failed and its own refusal is told in the same run.
                ok = set_colours(r, hex_edited ? hex_path : gimp_path, edit, p, &colours.rgba[0][0], colours.count) &&
                     ok;
            }
        }
        std::free(hex_path);
        std::free(gimp_path);
    }
    std::free(now);
    return ok;
}

bool put_palettes_from_images(const pack_request& r, mirabon_container* container, mirabon_edit* edit,
                              const pack_images& all)
{
    mirabon_container_info info{};
    info.size = sizeof info;
    mirabon_get_info(container, &info);
    palette_now* now = palettes_now(container, all, info.palette_count);
    // The colours each palette is given, and the image that gave them first.
    auto* given = static_cast<palette_now*>(std::calloc(size_t(info.palette_count) + 1, sizeof(palette_now)));
    bool ok = now != nullptr && given != nullptr;
    if (!ok)
        complain(r.err, r.input_path, "not enough memory to pack it");
    for (size_t i = 0; ok && i < all.count; ++i) {
        const pack_image& image = all.images[i];
        const int p = image.change.palette;
        if (!image.present || p < 0 || p >= info.palette_count || now[p].shown_by == nullptr)
            continue;
        unsigned char* data = nullptr;
        size_t size = 0;
        if (!read_whole(image.path, r.err, data, size, true))
            continue;  // its put says why
        // At its texture's size only: an image of another is refused by its
        // put, and is not inflated here first.
        mirabon_texture_info texture{};
        texture.size = sizeof texture;
        png_input png{};
        const png_input_status status =
            mirabon_get_texture_info(container, image.change.texture, &texture) == MIRABON_OK
                ? read_png_input(data, size, texture.width, texture.height, png)
                : png_input_status::other_size;
        std::free(data);
        // A PLTE longer than the palette will do and its surplus is ignored: with 256 entries for
        // a palette of 16, the first 64 bytes are compared and copied. An image that is not
        // indexed, or has too few entries, gives the palette nothing, which is no failure here.
        const bool recolour = status == png_input_status::read && png.indexed && png.entries >= now[p].entries;
        if (recolour && given[p].shown_by == nullptr) {
            given[p].shown_by = &image;
            given[p].entries = now[p].entries;
            std::memcpy(given[p].rgba, png.palette, 4 * now[p].entries);
        } else if (recolour && std::memcmp(given[p].rgba, png.palette, 4 * now[p].entries) != 0) {
            size_t e = 0;
            // Stops within the palette, since the memcmp above has found a difference among these
            // entries.
            while (std::memcmp(given[p].rgba[e], png.palette[e], 4) == 0)
                ++e;
            complain(r.err, image.path, "gives palette %d other colours than %s (entry %zu first)", p,
                     given[p].shown_by->path, e);
            // Ends this loop and keeps the next from starting, so images that disagree leave every
            // palette of the edit unset by this function.
            ok = false;
        }
        release_png_input(png);
    }
    // Starts only once all images have been compared. It stops at the first palette refused, where
    // put_palette_files goes on to the next.
    for (int p = 0; ok && p < info.palette_count; ++p)
        if (given[p].shown_by != nullptr)
            ok = set_colours(r, given[p].shown_by->path, edit, p, &given[p].rgba[0][0], given[p].entries);
    std::free(now);
    std::free(given);
    return ok;
}
