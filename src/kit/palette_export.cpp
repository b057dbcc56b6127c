#include "kit/palette_export.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/memory.h"
#include "common/sha256.h"
#include "image/untile.h"
#include "kit/palette_use.h"
#include "kit/reading.h"
#include "palette_file/palette_file.h"
#include "texture/render.h"
#include "texture/texture_record.h"

namespace {

char* message_of(const char* format, const char* name, const char* reason)
{
    const size_t size = std::strlen(format) + std::strlen(name) + std::strlen(reason) + 1;
    auto* text = static_cast<char*>(allocate_or_null(size));
    if (text != nullptr)
        std::snprintf(text, size, format, name, reason);
    return text;
}

// The palette's entries as its images show them: the deepest texture's
// count, or 16 when the record holds no more.
bool read_colours(const kit_container& c, int palette, unsigned bits, palette_table& table, size_t& count)
{
    uint32_t offset = 0;
    if (!read_directory_slot(c.input.stream, c.input.directory, palette, offset))
        return false;
    unsigned char entries[512];
    for (const unsigned b : {bits, 4u}) {
        if (b > bits || read_palette_entries(c.input, offset, b, entries))
            continue;
        decode_palette(entries, b, table);
        count = size_t(1) << b;
        return true;
    }
    return false;
}

bool write_one(const char* stem, int palette, palette_format format, const palette_table& table, size_t count,
               output_mode mode, palette_export& counts, char** message, const file_note& note)
{
    const size_t name_size = palette_file_name(stem, palette, format, nullptr, 0) + 1;
    auto* name = static_cast<char*>(allocate_or_null(name_size));
    if (name == nullptr)
        return false;
    palette_file_name(stem, palette, format, name, name_size);
    const char* slash = std::strrchr(stem, '/');
    char title[128];
    std::snprintf(title, sizeof title, "%.100s palette %d", slash != nullptr ? slash + 1 : stem, palette);
    char* text = nullptr;
    size_t size = 0;
    bool ok = write_palette_file(format, title, &table.rgba[0][0], count, &text, &size);
    if (!ok) {
        *message = message_of("cannot write %s: %s\n", name, "out of memory");
    } else {
        const output_outcome outcome = write_whole_file(name, text, size, mode);
        ok = outcome != output_outcome::failed;
        counts.written += outcome == output_outcome::written ? 1 : 0;
        counts.skipped += outcome == output_outcome::skipped ? 1 : 0;
        if (!ok)
            *message = message_of("cannot write %s: %s\n", name, std::strerror(errno));
        if (ok && note.noted != nullptr) {
            unsigned char digest[sha256_size];
            sha256_of(text, size, digest);
            note.noted(note.context, note.input, name, outcome == output_outcome::written ? digest : nullptr);
        }
    }
    std::free(text);
    std::free(name);
    return ok;
}

}  // namespace

bool export_palettes(const char* input, const char* stem, const set_choice& sets, output_mode mode,
                     palette_export& counts, char** message, const file_note& note)
{
    counts = palette_export{};
    *message = nullptr;
    kit_container c{};
    palette_uses uses{};
    bool ok = !open_container(input, nullptr, c) && collect_palette_uses(c, sets, uses);
    if (!ok)
        *message = message_of("%s%scannot read its palettes\n", "", "");
    for (size_t i = 0; ok && i < uses.count;) {
        const int palette = uses.uses[i].palette;
        unsigned bits = 0;
        for (; i < uses.count && uses.uses[i].palette == palette; ++i)
            bits = uses.uses[i].bits_per_texel > bits ? uses.uses[i].bits_per_texel : bits;
        palette_table table{};
        size_t count = 0;
        if (!read_colours(c, palette, bits, table, count)) {
            char which[32];
            std::snprintf(which, sizeof which, "%d", palette);
            *message = message_of("cannot read palette %s%s\n", which, "");
            ok = false;
            break;
        }
        for (const palette_format format : {palette_format::gimp, palette_format::hex})
            if (ok)
                ok = write_one(stem, palette, format, table, count, mode, counts, message, note);
    }
    release_palette_uses(uses);
    close_container(c);
    return ok;
}
