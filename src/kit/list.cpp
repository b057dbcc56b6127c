/*
 * Walks each input in turn through its directory, palettes, textures and sets, and hands what it
 * finds to a table of print functions, one table for text and one for JSON. The walk knows nothing
 * of the output form, so both forms are fed the same calls in the same order. A listing carries
 * the chosen table, the stream, the set choice and an image count that starts at 0 for each input.
 * A fault ends the walk over the sets but not the calls that close what was opened, so the JSON
 * stays balanced, and the next input is read as usual.
 */
#include "kit/list.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "kit/output.h"
#include "kit/palette_use.h"
#include "kit/reading.h"
#include "texture/render.h"

namespace {

// One palette's uses, as collect_palette_uses sorted them.
struct use_slice {
    // Borrowed from the array list_container holds, and valid until release_palette_uses. With a
    // count of 0 it may point past the last use, so read it only below `count`.
    const palette_use* first;
    size_t count;
};

// One of the two forms the listing takes. Every input gets every call in
// this order; what a fault left unread comes as null (or not at all, for
// the items of a list).
struct printer {
    // `first` is true for the first item of its list; it lets a form put a comma or a blank line
    // between items but not before the first.
    void (*begin_input)(FILE* out, const kit_container& c, bool first);
    void (*directory)(FILE* out, const texture_directory* d);
    void (*begin_list)(FILE* out, const char* name);
    // `uses`: the palette's, null when they could not be had.
    void (*palette)(FILE* out, int index, const palette_info& p, const use_slice* uses, bool first);
    void (*texture)(FILE* out, int index, const texture_info& t, bool first);
    void (*end_list)(FILE* out, bool empty);
    void (*set_total)(FILE* out, const int32_t* count);
    void (*begin_set)(FILE* out, int32_t index, const texture_set& set, bool first);
    // `image` is null for a change without a texture and for the one the input fails at.
    void (*change)(FILE* out, const frame_change& change, const char* image, bool first);
    void (*end_set)(FILE* out, bool empty);
    void (*end_input)(FILE* out, uint64_t images, const kit_fault& failure, const char* message);
};

// What is wrong with a damaged texture, and the converter's words for a
// frame that shows it; neither holds a path, so both are short.
struct damage_words {
    char problem[96];
    char message[160];
};

damage_words words_for(const texture_info& t)
{
    damage_words w{};
    describe_texture_problem(t.problem, w.problem, sizeof w.problem);
    describe_fault(t.shown, "", w.message, sizeof w.message);
    return w;
}

const char* colour_name(const texel_format& f)
{
    return f.indexed ? "indexed" : "intensity";
}

// ---- Text

void text_begin_input(FILE* out, const kit_container& c, bool first)
{
    std::fprintf(out, "%s%s: version %d%s\n", first ? "" : "\n", c.input.path, c.input.format_version,
                 c.version_assumed ? " (assumed: the name ends in neither .gfo2 nor .gfo3)" : "");
}

void text_directory(FILE* out, const texture_directory* d)
{
    if (d != nullptr)
        std::fprintf(out, "  %d palette%s, %d texture%s\n", d->palette_count, plural(d->palette_count),
                     d->texture_count, plural(d->texture_count));
}

void text_begin_list(FILE*, const char*) {}
void text_end_list(FILE*, bool) {}

// Under the palette's line, when images show it: each texture with the
// sets that show it with the palette.
void text_uses(FILE* out, const use_slice* uses)
{
    if (uses == nullptr || uses->count == 0)
        return;
    std::fputs("    shown with", out);
    for (size_t i = 0; i < uses->count;) {
        // Uses of one texture stand next to each other, so each pass takes one run, from i up to
        // end. The uses (texture 3, set 0), (3, 2) and (5, 1) print as "texture 3 in sets 0, 2;
        // texture 5 in set 1". Without that order a texture would be named more than once.
        const int texture = uses->first[i].texture;
        size_t end = i;
        while (end < uses->count && uses->first[end].texture == texture)
            ++end;
        std::fprintf(out, "%s texture %d in set%s", i == 0 ? "" : ";", texture, end - i == 1 ? "" : "s");
        for (size_t k = i; k < end; ++k)
            std::fprintf(out, "%s %d", k == i ? "" : ",", int(uses->first[k].set));
        i = end;
    }
    std::fputc('\n', out);
}

void text_palette_line(FILE* out, int index, const palette_info& p, bool)
{
    std::fprintf(out, "  palette %d: ", index);
    switch (p.state) {
    case record_state::ok:
        std::fprintf(out, "%u entries (%u opaque 5-5-5, %u 4-4-4 with alpha)", p.entries, p.opaque_555,
                     p.alpha_4443);
        // A negative kind counts as no kind: left out here, null in JSON.
        if (p.kind >= 0)
            std::fprintf(out, ", kind %d", p.kind);
        std::fprintf(out, ", at 0x%" PRIx32 "\n", p.offset);
        return;
    case record_state::none: std::fputs("none (offset 0xffffffff)\n", out); return;
    case record_state::no_entry: std::fputs("no directory entry in the file\n", out); return;
    case record_state::unknown_kind:
        std::fprintf(out, "unknown kind %d, at 0x%" PRIx32 "\n", p.kind, p.offset);
        return;
    case record_state::cut_short:
    case record_state::damaged: std::fprintf(out, "cut short, at 0x%" PRIx32 "\n", p.offset); return;
    }
}

void text_palette(FILE* out, int index, const palette_info& p, const use_slice* uses, bool first)
{
    text_palette_line(out, index, p, first);
    text_uses(out, uses);
}

void text_texture(FILE* out, int index, const texture_info& t, bool)
{
    std::fprintf(out, "  texture %d: ", index);
    if (t.state == record_state::no_entry) {
        std::fputs("no directory entry in the file\n", out);
        return;
    }
    if (t.state != record_state::ok) {
        const damage_words w = words_for(t);
        std::fprintf(out, "damaged, at 0x%" PRIx32 ": %s; a frame that shows it fails with", t.offset, w.problem);
        // One quoted piece per line of the converter's message.
        for (const char* line = w.message; *line != '\0';) {
            // The length stops before the newline and the step below skips it, so a message of two
            // lines, each ended by a newline, gives two quoted pieces and no empty third. The
            // precision of %.*s has to be an int, hence the cast.
            const char* end = std::strchr(line, '\n');
            const int length = int(end != nullptr ? end - line : std::strlen(line));
            std::fprintf(out, "%s \"%.*s\"", line == w.message ? "" : ",", length, line);
            line += length + (end != nullptr ? 1 : 0);
        }
        std::fputc('\n', out);
        return;
    }
    std::fprintf(out, "%ux%u %u bpp %s", t.width, t.height, t.format.bits_per_texel, colour_name(t.format));
    // Format code 0 counts as no code; JSON writes null for it.
    if (t.format_code != 0)
        std::fprintf(out, " (format %" PRIu32 ")", t.format_code);
    std::fprintf(out, ", stored %" PRIu64 " bytes, expanded %" PRIu32 " bytes, at 0x%" PRIx32 "\n", t.stored_size,
                 t.expanded_size, t.offset);
}

void text_set_total(FILE* out, const int32_t* count)
{
    if (count != nullptr)
        std::fprintf(out, "  %d texture set%s\n", int(*count), plural(*count));
}

void text_keys(FILE* out, const char* name, const keyframe* keys, uint32_t count)
{
    std::fprintf(out, "    %s keys (%" PRIu32 "):", name, count);
    for (uint32_t k = 0; k < count; ++k)
        std::fprintf(out, " %u:%u", keys[k].frame, keys[k].value);
    std::fputc('\n', out);
}

void text_begin_set(FILE* out, int32_t index, const texture_set& set, bool)
{
    std::fprintf(out, "  set %d: frames 0 to %u\n", int(index), set.last_frame);
    text_keys(out, "palette", set.palette_keys, set.palette_key_count);
    text_keys(out, "texture", set.texture_keys, set.texture_key_count);
}

void text_change(FILE* out, const frame_change& change, const char* image, bool)
{
    // Two kinds of change arrive without a name: texture -1 shows nothing and is no fault, while
    // any other texture with a null image is the one the input fails at.
    std::fprintf(out, "    frame %d: palette %d, texture %d: %s\n", change.frame, change.palette, change.texture,
                 image != nullptr ? image : change.texture == -1 ? "no image" : "fails");
}

void text_end_set(FILE*, bool) {}

void text_end_input(FILE* out, uint64_t images, const kit_fault& failure, const char*)
{
    std::fprintf(out, "  %" PRIu64 " image%s%s\n", images, plural(images),
                 failure.f ? ", then the input fails" : "");
}

// The functions are matched to the printer's members by position. Some members, such as end_list
// and end_set, share a signature, so swapping them would compile and show only in the output.
const printer text_printer{text_begin_input, text_directory, text_begin_list, text_palette,
                           text_texture,     text_end_list,  text_set_total,  text_begin_set,
                           text_change,      text_end_set,   text_end_input};

// ---- JSON (docs/list-json.md)

void json_begin_input(FILE* out, const kit_container& c, bool first)
{
    // The object opened here stays open through the calls that follow; those that add a member to
    // it write their own leading comma, and json_end_input closes it.
    std::fputs(first ? "\n    {\n      \"path\": " : ",\n    {\n      \"path\": ", out);
    print_json_string(out, c.input.path);
    std::fprintf(out, ",\n      \"version\": %d,\n      \"version_assumed\": %s", c.input.format_version,
                 c.version_assumed ? "true" : "false");
}

void json_directory(FILE* out, const texture_directory* d)
{
    // Null counts keep both keys in place when the directory was not read, so that case differs
    // from a directory with 0 palettes.
    if (d != nullptr)
        std::fprintf(out, ",\n      \"palette_count\": %d,\n      \"texture_count\": %d", d->palette_count,
                     d->texture_count);
    else
        std::fputs(",\n      \"palette_count\": null,\n      \"texture_count\": null", out);
}

void json_begin_list(FILE* out, const char* name)
{
    std::fprintf(out, ",\n      \"%s\": [", name);
}

void json_end_list(FILE* out, bool empty)
{
    // An empty list closes on the line that opened it, as []; otherwise the bracket goes on a line
    // of its own below the items.
    std::fputs(empty ? "]" : "\n      ]", out);
}

const char* state_name(record_state s)
{
    switch (s) {
    case record_state::ok: return "ok";
    case record_state::none: return "none";
    case record_state::no_entry: return "no_entry";
    case record_state::unknown_kind: return "unknown_kind";
    case record_state::cut_short: return "cut_short";
    case record_state::damaged: return "damaged";
    }
    // Reached only by a value outside the enumerators; the function must return something for it
    // too.
    return "damaged";
}

// Writes the members that palettes and textures share and leaves the object open; json_palette and
// json_texture add their own and close the brace.
void json_item_start(FILE* out, int index, record_state state, uint32_t offset, bool first)
{
    std::fprintf(out, "%s\n        {\"index\": %d, \"state\": \"%s\", ", first ? "" : ",", index,
                 state_name(state));
    if (state == record_state::no_entry)
        std::fputs("\"offset\": null", out);
    else
        std::fprintf(out, "\"offset\": %" PRIu32, offset);
}

void json_uses(FILE* out, const use_slice* uses)
{
    // Null says the uses could not be collected; an empty array says they were, and no image shows
    // the palette.
    if (uses == nullptr) {
        std::fputs(", \"used_by\": null", out);
        return;
    }
    std::fputs(", \"used_by\": [", out);
    for (size_t i = 0; i < uses->count;) {
        const int texture = uses->first[i].texture;
        std::fprintf(out, "%s{\"texture\": %d, \"sets\": [", i == 0 ? "" : ", ", texture);
        for (size_t k = i; k < uses->count && uses->first[k].texture == texture; ++k, ++i)
            std::fprintf(out, "%s%d", k == i ? "" : ", ", int(uses->first[k].set));
        std::fputs("]}", out);
    }
    std::fputc(']', out);
}

void json_palette(FILE* out, int index, const palette_info& p, const use_slice* uses, bool first)
{
    json_item_start(out, index, p.state, p.offset, first);
    if (p.kind >= 0)
        std::fprintf(out, ", \"kind\": %d", p.kind);
    else
        std::fputs(", \"kind\": null", out);
    // The counts are null unless the palette reads, so the object has the same members in each
    // state.
    if (p.state == record_state::ok)
        std::fprintf(out, ", \"entries\": %u, \"opaque_555\": %u, \"alpha_4443\": %u", p.entries, p.opaque_555,
                     p.alpha_4443);
    else
        std::fputs(", \"entries\": null, \"opaque_555\": null, \"alpha_4443\": null", out);
    json_uses(out, uses);
    std::fputc('}', out);
}

void json_texture(FILE* out, int index, const texture_info& t, bool first)
{
    json_item_start(out, index, t.state, t.offset, first);
    if (t.state != record_state::ok) {
        std::fputs(", \"width\": null, \"height\": null, \"format_code\": null, \"bits_per_texel\": null, "
                   "\"colour\": null, \"stored_size\": null, \"expanded_size\": null, \"problem\": ",
                   out);
        // Only a damaged texture has words to give. For the other unread states `problem` and
        // `message` are both null, and `state` alone tells them apart.
        if (t.state != record_state::damaged) {
            std::fputs("null, \"message\": null}", out);
            return;
        }
        const damage_words w = words_for(t);
        print_json_string(out, w.problem);
        std::fputs(", \"message\": ", out);
        print_json_string(out, w.message);
        std::fputc('}', out);
        return;
    }
    std::fprintf(out, ", \"width\": %u, \"height\": %u, ", t.width, t.height);
    if (t.format_code != 0)
        std::fprintf(out, "\"format_code\": %" PRIu32, t.format_code);
    else
        std::fputs("\"format_code\": null", out);
    std::fprintf(out,
                 ", \"bits_per_texel\": %u, \"colour\": \"%s\", \"stored_size\": %" PRIu64
                 ", \"expanded_size\": %" PRIu32 ", \"problem\": null, \"message\": null}",
                 t.format.bits_per_texel, colour_name(t.format), t.stored_size, t.expanded_size);
}

void json_set_total(FILE* out, const int32_t* count)
{
    if (count != nullptr)
        std::fprintf(out, ",\n      \"set_count\": %d", int(*count));
    else
        std::fputs(",\n      \"set_count\": null", out);
}

void json_keys(FILE* out, const char* name, const keyframe* keys, uint32_t count)
{
    std::fprintf(out, ",\n          \"%s_keys\": [", name);
    for (uint32_t k = 0; k < count; ++k)
        std::fprintf(out, "%s{\"frame\": %u, \"value\": %u}", k == 0 ? "" : ", ", keys[k].frame, keys[k].value);
    std::fputc(']', out);
}

// Opens the set's object and, as its last member, the `changes` array. json_end_set closes both,
// so a new member of the set has to go before the array.
void json_begin_set(FILE* out, int32_t index, const texture_set& set, bool first)
{
    std::fprintf(out, "%s\n        {\n          \"index\": %d,\n          \"last_frame\": %u", first ? "" : ",",
                 int(index), set.last_frame);
    json_keys(out, "palette", set.palette_keys, set.palette_key_count);
    json_keys(out, "texture", set.texture_keys, set.texture_key_count);
    std::fputs(",\n          \"changes\": [", out);
}

void json_change(FILE* out, const frame_change& change, const char* image, bool first)
{
    std::fprintf(out, "%s\n            {\"frame\": %d, \"palette\": %d, \"texture\": %d, \"image\": ",
                 first ? "" : ",", change.frame, change.palette, change.texture);
    if (image != nullptr)
        print_json_string(out, image);
    else
        std::fputs("null", out);
    std::fputc('}', out);
}

void json_end_set(FILE* out, bool empty)
{
    std::fputs(empty ? "]\n        }" : "\n          ]\n        }", out);
}

// `message` is read only when there is a fault; list_inputs passes some text in either case.
void json_end_input(FILE* out, uint64_t images, const kit_fault& failure, const char* message)
{
    std::fprintf(out, ",\n      \"images\": %" PRIu64 ",\n      \"failure\": ", images);
    if (!failure.f) {
        std::fputs("null\n    }", out);
        return;
    }
    std::fprintf(out, "{\"kind\": \"%s\", \"message\": ", fault_kind_name(failure.f.kind));
    print_json_string(out, message);
    std::fputs("}\n    }", out);
}

const printer json_printer{json_begin_input, json_directory, json_begin_list, json_palette,
                           json_texture,     json_end_list,  json_set_total,  json_begin_set,
                           json_change,      json_end_set,   json_end_input};

// ---- The walk, in the converter's order

struct listing {
    const printer* print;
    FILE* out;
    // Images of the current input that passed check_image: list_inputs resets it, list_changes
    // adds to it.
    uint64_t images;
    set_choice sets;
};

// A fault of the converter's steps, with no libpng lines beside it.
kit_fault without_png_lines(fault f)
{
    kit_fault k{};
    k.f = f;
    return k;
}

// Stops at the first fault, as the converter does; the change it fails at
// is listed without its image.
kit_fault list_changes(listing& l, const kit_container& c, int32_t index, const texture_set& set, bool& empty)
{
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_change(set, index, at, change)) {
        kit_fault k{};
        // Zeroed afresh for each change. With texture -1 no check fills it, and it goes to the
        // printer and to the release as it is.
        image_request request{};
        if (change.texture != -1)
            k = check_image(c, change, request);
        // `empty` is still true at the first change, so it doubles as `first`. The printer must
        // run before the release below, because the name belongs to the request.
        l.print->change(l.out, change, k.f ? nullptr : request.output_name, empty);
        empty = false;
        // Done before the fault is looked at, so the failing change gives up its request as well.
        release_image_request(request);
        if (k.f)
            return k;
        // Adds 1 for a change with a texture and 0 for one without. Changes to textures 4, -1 and
        // 4 count as 2 images: a texture shown again counts again. The failing change has already
        // returned and is not counted.
        l.images += change.texture != -1;
    }
    return {};
}

kit_fault list_sets(listing& l, const kit_container& c, int32_t count, bool& empty)
{
    for (int32_t i = 0; i < sets_to_walk(l.sets, count); ++i) {
        // A set left out is not read at all, so a fault inside it does not fail the listing.
        if (!set_chosen(l.sets, i))
            continue;
        texture_set set{};
        // A set that cannot be read ends the walk before begin_set, so it gets no entry; the sets
        // printed before it stay.
        if (const fault f = read_set(c, i, set))
            return without_png_lines(f);
        l.print->begin_set(l.out, i, set, empty);
        empty = false;
        bool no_change = true;
        const kit_fault k = list_changes(l, c, i, set, no_change);
        // Runs even when list_changes failed, since begin_set left an object open that JSON needs
        // closed. The fault is returned only after this and the release.
        l.print->end_set(l.out, no_change);
        release_texture_set(set);
        if (k.f)
            return k;
    }
    return {};
}

// Everything of one input that reads, then its fault.
kit_fault list_container(listing& l, kit_container& c, fault opened)
{
    const printer& p = *l.print;
    const texture_directory& d = c.input.directory;
    // An input that did not open still gets the full round of calls: a null directory, two lists
    // without items, a null set total and an empty list of sets. Its JSON therefore has the same
    // members as that of an input that reads.
    p.directory(l.out, opened ? nullptr : &d);
    const int palettes = opened ? 0 : d.palette_count;
    const int textures = opened ? 0 : d.texture_count;
    palette_uses uses{};
    // Failing to collect the uses is no fault of the input: the listing goes on and each palette
    // gets null in their place.
    const bool have_uses = palettes != 0 && collect_palette_uses(c, l.sets, uses);
    p.begin_list(l.out, "palettes");
    size_t at = 0;
    for (int i = 0; i < palettes; ++i) {
        // One pass serves every palette because the uses are sorted by palette and `at` only moves
        // forward. With uses of palettes 0, 0 and 2, the slices of palettes 0, 1 and 2 hold 2, 0
        // and 1 uses. Out of order, `at` would stick at a use of an earlier palette and the slices
        // after it would stay empty.
        use_slice slice{uses.uses + at, 0};
        while (have_uses && at < uses.count && uses.uses[at].palette == i) {
            ++slice.count;
            ++at;
        }
        p.palette(l.out, i, read_palette_info(c, i), have_uses ? &slice : nullptr, i == 0);
    }
    // Has to wait until the loop is over, as the slices point into this array.
    release_palette_uses(uses);
    p.end_list(l.out, palettes == 0);
    p.begin_list(l.out, "textures");
    for (int i = 0; i < textures; ++i)
        p.texture(l.out, i, read_texture_info(c, i), i == 0);
    p.end_list(l.out, textures == 0);

    int32_t count = 0;
    // A fault from opening stands as the input's own and skips the set total and the sets. A
    // damaged palette or texture listed above does not set k; whether the input fails is decided
    // by the walk over the sets.
    kit_fault k = without_png_lines(opened);
    if (!k.f)
        k = without_png_lines(read_set_total(c, count));
    p.set_total(l.out, k.f ? nullptr : &count);
    p.begin_list(l.out, "sets");
    bool empty = true;
    if (!k.f)
        k = list_sets(l, c, count, empty);
    p.end_list(l.out, empty);
    return k;
}

}  // namespace

int list_inputs(char* const* inputs, int count, const list_options& options, FILE* out, FILE* err)
{
    const bool json = options.json;
    listing l{json ? &json_printer : &text_printer, out, 0, options.sets};
    if (json)
        std::fputs("{\n  \"schema\": \"mirabon-kit list\",\n  \"schema_version\": 3,\n  \"inputs\": [", out);
    int status = 0;
    for (int i = 0; i < count; ++i) {
        kit_container c{};
        l.images = 0;
        const fault opened = open_container(inputs[i], nullptr, c);
        l.print->begin_input(out, c, i == 0);
        const kit_fault k = list_container(l, c, opened);
        close_container(c);
        char* text = kit_fault_text(k, inputs[i]);
        // With no text to be had, the fixed words stand in, so both users of the message get a
        // string.
        const char* message = text != nullptr ? text : "out of memory\n";
        l.print->end_input(out, l.images, k, message);
        if (k.f) {
            // The loop goes on after a failed input; a later one that reads does not bring the
            // status back to 0.
            status = 1;
            // Pushes the listing out first, so that where both streams reach one terminal the
            // message comes after the lines of its input.
            std::fflush(out);
            print_prefixed(err, inputs[i], message);
        }
        std::free(text);
    }
    // Each input starts with a line break of its own, so the closing bracket needs one only after
    // at least one input; with none the array closes as [].
    if (json)
        std::fputs(count > 0 ? "\n  ]\n}\n" : "]\n}\n", out);
    // A listing that could not be written in full gives 1, even when the inputs themselves read
    // through.
    if (!flush_lines(out, err))
        return 1;
    return status;
}
