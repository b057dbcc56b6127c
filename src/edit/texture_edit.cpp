/*
 * Holds one texture's texel values while images are put over them, then codes the outcome again.
 * Loading expands the stored texels and untiles them into one byte per pixel; the puts work on
 * those bytes, and coding tiles them back. A put is first matched by colour into the next_
 * buffers, so a refused one leaves the accepted state as it was; an accepted one swaps them in,
 * and settle works out resolved and whether it differs from original. Only whole texel values skip
 * the matching. load_texture_edit has to succeed before any put or coding.
 */
#include "edit/texture_edit.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/memory.h"
#include "texture/rle.h"
#include "texture/rle_encode.h"

namespace {

// At 4 bits two texels share a byte, so the place also says which half: of 0x3A the high nibble
// gives 3, the low one 10.
unsigned texel_at(const unsigned char* texels, const texel_place& place, unsigned bits)
{
    if (bits == 8)
        return texels[place.byte];
    return place.high_nibble ? texels[place.byte] >> 4 : texels[place.byte] & 0x0F;
}

// Writes one texel and keeps its neighbour in the same byte. At 4 bits the value must be below 16,
// as the low branch ORs it in unmasked and a larger one would spill into the other texel.
void put_texel(unsigned char* texels, const texel_place& place, unsigned bits, unsigned value)
{
    if (bits == 8)
        texels[place.byte] = static_cast<unsigned char>(value);
    else if (place.high_nibble)
        texels[place.byte] = static_cast<unsigned char>((texels[place.byte] & 0x0F) | (value << 4));
    else
        texels[place.byte] = static_cast<unsigned char>((texels[place.byte] & 0xF0) | value);
}

uint64_t pixels_of(const texture_edit& t)
{
    // Widened before multiplying, so the product is not cut to 32 bits.
    return uint64_t(t.width) * t.height;
}

void keep_name(texture_edit& t, const char* name)
{
    // Only the first name given stays, as a copy that release_texture_edit frees. Should strdup
    // fail, the field stays null and a later put may fill it.
    if (t.first_name == nullptr && name != nullptr)
        t.first_name = strdup(name);
}

// Values for each texel as they stand: a table whose entry e shows e.
void identity_colours(palette_table& table)
{
    // Red alone tells the entries apart, so no two share a colour and a match by colour can mean
    // just one entry.
    for (unsigned e = 0; e < 256; ++e) {
        table.rgba[e][0] = static_cast<unsigned char>(e);
        table.rgba[e][1] = 0;
        table.rgba[e][2] = 0;
        table.rgba[e][3] = 255;
    }
}

unsigned entries_of(const texture_edit& t)
{
    return 1u << t.format.bits_per_texel;
}

// The frame among those the puts taken changed; false when memory runs out.
bool add_changed_frame(texture_edit& t, frame_key frame)
{
    // A frame already listed takes no second slot, so putting the same image again does not grow
    // the list.
    if (frame_changed(t, frame))
        return true;
    if (t.changed_frame_count == t.changed_frame_room) {
        // Room goes 0, 8, 16, 32. The old array is freed only after the copy, so when memory runs
        // out the list is still whole.
        const size_t room = t.changed_frame_room == 0 ? 8 : t.changed_frame_room * 2;
        auto* bigger = static_cast<frame_key*>(allocate_or_null(uint64_t(room) * sizeof(frame_key)));
        if (bigger == nullptr)
            return false;
        if (t.changed_frame_count != 0)
            std::memcpy(bigger, t.changed_frames, t.changed_frame_count * sizeof(frame_key));
        std::free(t.changed_frames);
        t.changed_frames = bigger;
        t.changed_frame_room = room;
    }
    t.changed_frames[t.changed_frame_count++] = frame;
    return true;
}

// The values the puts come to now; a put that changes them counts, and
// names the texture's first changed image.
put_result settle(texture_edit& t, const char* name, const kept_frames& kept)
{
    const uint64_t pixels = pixels_of(t);
    // next_class serves as plain scratch for the new values here. That is why match_pixels swaps
    // its classes into pixel_class before calling, and why the comparison with the old resolved
    // comes before the copy over it.
    resolve_texels(t.classes, t.pixel_class, t.values, t.wanted, kept, entries_of(t), pixels, t.next_class);
    const bool other = std::memcmp(t.next_class, t.resolved, pixels) != 0;
    std::memcpy(t.resolved, t.next_class, pixels);
    // Compared with the input each time, not accumulated: puts that bring every pixel back to its
    // original value clear the flag again.
    t.changed = std::memcmp(t.resolved, t.original, pixels) != 0;
    // Taken, it counts, as an image that asked for other texels than it shows.
    keep_name(t, name);
    ++t.changed_images;
    return put_result{other ? put_outcome::changed : put_outcome::unchanged, 0, 0, 0, 0, false};
}

bool shows_now(const texture_edit& t, const unsigned char* rgba, const palette_table& colours)
{
    const uint64_t pixels = pixels_of(t);
    // Compared with values, not with resolved: an image that still shows the starting values asks
    // for nothing, even when earlier puts have changed the texture.
    for (uint64_t i = 0; i < pixels; ++i)
        if (std::memcmp(rgba + 4 * i, colours.rgba[t.values[i]], 4) != 0)
            return false;
    return true;
}

// Whether taking the nearest entries for the misses would change no pixel
// but those: the match again with `nearest`, into the scratch buffers.
bool nearest_fits(texture_edit& t, match_request r, const kept_frames& kept, uint64_t misses)
{
    // The request came by value, so the caller's own keeps its setting. The scratch buffers do not
    // keep the caller's match, though; it must not be swapped in after this call.
    r.nearest = true;
    const match_result m = match_texels(r, t.next_classes, t.next_class, t.next_wanted);
    const uint64_t pixels = pixels_of(t);
    // The outcome needs a buffer of its own, because next_class holds the classes that
    // resolve_texels reads.
    auto* values = static_cast<unsigned char*>(allocate_or_null(pixels));
    if (m.disagrees || values == nullptr) {
        std::free(values);
        return false;
    }
    resolve_texels(t.next_classes, t.next_class, t.values, t.next_wanted, kept, entries_of(t), pixels, values);
    uint64_t changed = 0;
    for (uint64_t i = 0; i < pixels; ++i)
        changed += values[i] != t.resolved[i] ? 1 : 0;
    std::free(values);
    // A comparison of counts: with 3 misses, 3 pixels differing from resolved still fit and 4 do
    // not.
    return changed <= misses;
}

put_result match_pixels(texture_edit& t, const unsigned char* rgba, const palette_table& colours,
                        const image_put& image)
{
    // Answered before any matching, so an untouched image neither marks its frame as changed nor
    // asks for the kept frames.
    if (shows_now(t, rgba, colours))
        return put_result{put_outcome::unchanged, 0, 0, 0, 0, false};
    const match_request r{rgba,          t.width,    t.height,      &colours, image.entries,
                          t.values,      image.nearest, &t.classes, t.pixel_class, t.wanted};
    const match_result m = match_texels(r, t.next_classes, t.next_class, t.next_wanted);
    kept_frames kept{nullptr, 0};
    if (image.kept != nullptr && !image.kept(image.kept_context, kept))
        return put_result{put_outcome::no_memory, 0, 0, 0, 0, false};
    if (m.misses != 0) {
        // Misses that are entries but for their alpha are an editor's loss,
        // which the nearest entries would only make permanent.
        const bool fits = !image.nearest && m.alpha_misses != m.misses && nearest_fits(t, r, kept, m.misses);
        return put_result{put_outcome::misses, m.misses, m.first_x, m.first_y, m.alpha_misses, fits};
    }
    if (m.disagrees)
        return put_result{put_outcome::disagrees, 0, m.disagree_x, m.disagree_y, 0, false};
    // The last step that can fail comes before the state is touched: from here on the put is
    // taken.
    if (!add_changed_frame(t, image.frame))
        return put_result{put_outcome::no_memory, 0, 0, 0, 0, false};
    t.classes = t.next_classes;
    // Swapping the pointers avoids copying the pixels, and the former buffers become the scratch
    // of settle and of the next put.
    std::swap(t.pixel_class, t.next_class);
    std::swap(t.wanted, t.next_wanted);
    // The pixels now follow from an image's colours, so it no longer holds that every frame shows
    // values given outright.
    t.values_given = false;
    return settle(t, image.name, kept);
}

}  // namespace

bool load_texture_edit(const image_request& request, uint32_t expanded_size, texture_edit& t)
{
    // Overwrites the pointers without freeing them, so an edit loaded before has to be released
    // first.
    t = texture_edit{};
    t.width = request.width;
    t.height = request.height;
    t.format = request.format;
    t.expanded_size = expanded_size;
    t.old_stored_size = request.stored_size;
    const uint64_t pixels = pixels_of(t);
    t.texels = static_cast<unsigned char*>(allocate_or_null(expanded_size));
    t.original = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.values = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.pixel_class = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.next_class = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.resolved = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.wanted = static_cast<unsigned char*>(allocate_or_null(pixels));
    t.next_wanted = static_cast<unsigned char*>(allocate_or_null(pixels));
    // rle_expand returns true on failure, so texels that do not expand also end here. Releasing
    // copes with a partial set, since free ignores null.
    if (t.texels == nullptr || t.original == nullptr || t.values == nullptr || t.pixel_class == nullptr ||
        t.next_class == nullptr || t.resolved == nullptr || t.wanted == nullptr || t.next_wanted == nullptr ||
        rle_expand(request.stored, request.stored_size, t.texels, expanded_size)) {
        release_texture_edit(t);
        return false;
    }
    std::memset(t.classes.of, 0, sizeof t.classes.of);
    std::memset(t.pixel_class, 0, pixels);
    const unsigned bits = t.format.bits_per_texel;
    const uint32_t row_width = padded_width(t.width);
    // Places are counted in the padded row, values in the real width, so padding texels never
    // enter values.
    for (uint32_t y = 0; y < t.height; ++y)
        for (uint32_t x = 0; x < t.width; ++x)
            t.values[uint64_t(y) * t.width + x] =
                static_cast<unsigned char>(texel_at(t.texels, place_of_texel(x, y, row_width, bits), bits));
    std::memcpy(t.original, t.values, pixels);
    std::memcpy(t.resolved, t.values, pixels);
    std::memcpy(t.wanted, t.values, pixels);
    t.loaded = true;
    return true;
}

void release_texture_edit(texture_edit& t)
{
    std::free(t.texels);
    std::free(t.original);
    std::free(t.values);
    std::free(t.resolved);
    std::free(t.pixel_class);
    std::free(t.next_class);
    std::free(t.first_name);
    std::free(t.wanted);
    std::free(t.next_wanted);
    std::free(t.changed_frames);
    std::free(t.moved_name);
    std::free(t.note);
    // Clearing the pointers makes a second release harmless.
    t = texture_edit{};
}

bool frame_changed(const texture_edit& t, frame_key frame)
{
    for (size_t i = 0; i < t.changed_frame_count; ++i)
        if (t.changed_frames[i].set == frame.set && t.changed_frames[i].frame == frame.frame)
            return true;
    return false;
}

put_result put_texel_values(texture_edit& t, const unsigned char* values, const char* name)
{
    const uint64_t pixels = pixels_of(t);
    // 16 or 256. A byte cannot reach 256, so only 4-bit textures can refuse a value.
    const unsigned top = 1u << t.format.bits_per_texel;
    for (uint64_t i = 0; i < pixels; ++i)
        if (values[i] >= top)
            return put_result{put_outcome::misses, 1, uint32_t(i % t.width), uint32_t(i / t.width), 0, false};
    // Nothing was written before this point, so a refused put leaves the edit alone. The check
    // stops at the first bad value and reports one miss: index 25 at width 8 is x 1, y 3.
    std::memcpy(t.values, values, pixels);
    std::memcpy(t.wanted, values, pixels);
    // Only the count goes back to zero; the array and its room stay for later puts.
    t.changed_frame_count = 0;
    t.moved = 0;
    t.values_given = true;
    std::memset(t.classes.of, 0, sizeof t.classes.of);
    std::memset(t.pixel_class, 0, pixels);
    // The values stand as given: each pixel's class holds its value alone.
    for (unsigned e = 0; e < 256; ++e)
        t.classes.of[e] = static_cast<unsigned char>(e);
    std::memcpy(t.pixel_class, values, pixels);
    return settle(t, name, kept_frames{nullptr, 0});
}

put_result put_image(texture_edit& t, const image_put& image)
{
    if (!image.exact)
        return match_pixels(t, image.pixels, *image.colours, image);
    const uint64_t pixels = pixels_of(t);
    auto* rgba = static_cast<unsigned char*>(allocate_or_null(pixels * 4));
    if (rgba == nullptr)
        return put_result{put_outcome::no_memory, 0, 0, 0, 0, false};
    // Texel values take the same path as colours: value 7 becomes 7, 0, 0, 255, which only entry 7
    // of the identity table shows. The image's own colours are not looked at.
    palette_table identity;
    identity_colours(identity);
    for (uint64_t i = 0; i < pixels; ++i)
        std::memcpy(rgba + 4 * i, identity.rgba[image.pixels[i]], 4);
    const put_result result = match_pixels(t, rgba, identity, image);
    std::free(rgba);
    return result;
}

bool code_texture_edit(const texture_edit& t, unsigned char*& stored, size_t& stored_size)
{
    const uint64_t pixels = pixels_of(t);
    auto* values = static_cast<unsigned char*>(allocate_or_null(pixels));
    auto* edited = static_cast<unsigned char*>(allocate_or_null(t.expanded_size));
    auto* again = static_cast<unsigned char*>(allocate_or_null(t.expanded_size));
    stored = static_cast<unsigned char*>(allocate_or_null(rle_encode_bound(t.expanded_size)));
    bool ok = values != nullptr && edited != nullptr && again != nullptr && stored != nullptr;
    if (ok) {
        std::memcpy(values, t.resolved, pixels);
        // Starting from the input's texels keeps the padding beyond the real width as it was
        // stored, since the loop writes only real pixels.
        std::memcpy(edited, t.texels, t.expanded_size);
        const unsigned bits = t.format.bits_per_texel;
        const uint32_t row_width = padded_width(t.width);
        for (uint32_t y = 0; y < t.height; ++y)
            for (uint32_t x = 0; x < t.width; ++x)
                put_texel(edited, place_of_texel(x, y, row_width, bits), bits, values[uint64_t(y) * t.width + x]);
        ok = rle_encode(edited, t.expanded_size, stored, stored_size);
        // The code is checked to expand back to exactly these texels.
        ok = ok && !rle_expand(stored, stored_size, again, t.expanded_size) &&
             std::memcmp(again, edited, t.expanded_size) == 0;
    }
    std::free(values);
    std::free(edited);
    std::free(again);
    // On success the caller owns stored and must free it; on failure it is null and stored_size
    // must not be used.
    if (!ok) {
        std::free(stored);
        stored = nullptr;
    }
    return ok;
}
