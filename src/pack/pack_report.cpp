/*
 * Prints the outcome of a pack: failures and warnings go to the request's err stream, the lines
 * for changed records and the closing summary to its out stream. The figures are asked of the edit
 * record by record, and a record whose summary cannot be had is passed over in silence. Only a
 * failed image makes a result false.
 */
#include "pack/pack_report.h"

#include "common/messages.h"

bool report_images(const pack_request& r, const pack_images& all)
{
    bool ok = true;
    for (size_t i = 0; i < all.count; ++i) {
        if (all.images[i].failed) {
            const char* message = all.images[i].message;
            complain(r.err, all.images[i].path, "%s", message != nullptr ? message : "out of memory");
            // The loop goes on, so one run names every failed image.
            ok = false;
        }
    }
    return ok;
}

void report_kept_frames(const pack_request& r, const mirabon_edit* edit, int texture_count)
{
    for (int t = 0; t < texture_count; ++t) {
        mirabon_edit_record_summary s{};
        s.size = sizeof s;
        // The note alone decides whether a frame is warned of; moved_pixels only adds the hint
        // about the option.
        if (mirabon_edit_get_texture_summary(edit, t, &s) != MIRABON_OK || s.note == nullptr || s.note[0] == '\0')
            continue;
        std::fprintf(r.err, "mirabon-kit: %s%s\n", s.note,
                     s.moved_pixels != 0 ? " (--keep-indices keeps the old entries)" : "");
    }
}

void report_changes(const pack_request& r, const mirabon_edit* edit, int texture_count, int palette_count)
{
    unsigned changed = 0;
    unsigned moved = 0;
    unsigned palettes = 0;
    for (int p = 0; p < palette_count; ++p) {
        mirabon_edit_record_summary s{};
        s.size = sizeof s;
        if (mirabon_edit_get_palette_summary(edit, p, &s) != MIRABON_OK || !s.changed)
            continue;
        ++palettes;
        // Palettes and textures share this count: one appended palette and one appended texture
        // make the summary say "2 appended".
        moved += s.appended ? 1 : 0;
        std::fprintf(r.out, "palette %d: %u entr%s changed, %s\n", p, s.changed_entries,
                     s.changed_entries == 1 ? "y" : "ies", s.appended ? "appended" : "in place");
    }
    for (int t = 0; t < texture_count; ++t) {
        mirabon_edit_record_summary s{};
        s.size = sizeof s;
        if (mirabon_edit_get_texture_summary(edit, t, &s) != MIRABON_OK || !s.changed)
            continue;
        ++changed;
        moved += s.appended ? 1 : 0;
        // The stored texels alone, as in the new size: neither record header nor GFCP header.
        std::fprintf(r.out, "texture %d: %u image%s changed, %llu stored bytes (were %llu), %s\n", t,
                     s.changed_images, plural(s.changed_images), static_cast<unsigned long long>(s.stored_size),
                     static_cast<unsigned long long>(s.old_stored_size), s.appended ? "appended" : "in place");
    }
    // Calling the output a copy needs both counts at zero. A pack that changed one palette and no
    // texture takes the last form, with a texture count of 0.
    if (changed == 0 && palettes == 0)
        std::fprintf(r.out, "%s: no image changed, a copy of %s\n", r.output_path, r.input_path);
    else if (palettes == 0)
        std::fprintf(r.out, "%s: %u texture%s changed, %u appended\n", r.output_path, changed, plural(changed), moved);
    else
        std::fprintf(r.out, "%s: %u palette%s and %u texture%s changed, %u appended\n", r.output_path, palettes,
                     plural(palettes), changed, plural(changed), moved);
}
