/* libmirabon: reads GFOF texture containers (.gfo2, .gfo3) and turns the
 * changes of their texture sets into 8-bit RGBA images and PNG files, or
 * into their palette indices, palettes and indexed PNG files.
 *
 * Valid C11 and C++. Every call returns; none exits or prints on its own.
 * A handle is used by one thread at a time; independent handles, and
 * conversions, may run on as many threads as the caller likes. docs/api.md
 * and mirabon(3) describe each function, its errors and who owns what.
 *
 * Structures grow at their end only. Each one the caller passes begins
 * with `size`, the sizeof the caller was built with: the library accepts
 * any size from the one 0.1 published (MIRABON_*_SIZE_0_1) up, reads and
 * writes only the caller's first `size` bytes, gives the fields beyond them
 * their defaults and never touches bytes beyond its own sizeof. */
#ifndef MIRABON_H
#define MIRABON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define MIRABON_API __attribute__((visibility("default")))
#else
#define MIRABON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; mirabon_version() gives the library's. */
#define MIRABON_VERSION_MAJOR 0
#define MIRABON_VERSION_MINOR 3

/* The most threads a conversion may ask for. */
#define MIRABON_MAX_JOBS 256

typedef enum mirabon_status {
    MIRABON_OK = 0,
    MIRABON_ERROR_OPEN = 1,      /* the input cannot be opened */
    MIRABON_ERROR_NO_CHUNKS = 2, /* no texture directory or no set table */
    MIRABON_ERROR_CONTAINER = 3, /* a damaged chunk, directory, set table or set */
    MIRABON_ERROR_RENDER = 4,    /* a directory entry a change needs is missing */
    MIRABON_ERROR_TEXTURE = 5,   /* a texture or palette record is damaged */
    MIRABON_ERROR_EXPANSION = 6, /* the compressed texels are malformed */
    MIRABON_ERROR_IMAGE = 7,     /* an image could not be encoded or written */
    MIRABON_ERROR_OUTPUT = 8,    /* the progress stream could not be written */
    MIRABON_ERROR_ARGUMENT = 9,  /* the caller's arguments cannot be used */
    MIRABON_ERROR_NO_MEMORY = 10, /* the library's own memory cannot be had */
    MIRABON_ERROR_CANCELLED = 11, /* the caller's progress callback asked to stop */
    /* An edit does not fit the container: a colour no entry holds, a colour
     * neither 16-bit form holds, images of one texture that disagree, a PNG
     * that is not what the texture needs. */
    MIRABON_ERROR_EDIT = 12
} mirabon_status;

/* Progress and cancellation: called now and then by long calls with the
 * work done and the total (total may be 0 when unknown; the unit is the
 * call's own: images for a conversion, rows for an image). Return 0 to go
 * on, anything else to stop: the call then returns MIRABON_ERROR_CANCELLED
 * and leaves nothing half-written (no file under its final name, no partial
 * memory handed over). Called on the caller's thread or on one of the
 * library's, never two calls at once. */
typedef int (*mirabon_progress_fn)(void* context, uint64_t done, uint64_t total);

/* Which of a conversion's two text streams a piece of text belongs to. */
typedef enum mirabon_stream {
    MIRABON_STREAM_OUT = 1, /* progress lines */
    MIRABON_STREAM_ERR = 2  /* messages */
} mirabon_stream;

/* An open container and the message of the last call made with it. */
typedef struct mirabon_container mirabon_container;

/* Filled by mirabon_get_info; the caller sets `size` first. */
typedef struct mirabon_container_info {
    size_t size;       /* sizeof(mirabon_container_info) */
    int version;       /* 2 or 3 */
    int palette_count; /* 0 to 65535 */
    int texture_count; /* 0 to 65535 */
    /* As the converter prints it; a stored count with its top bit set is
     * negative and no set is read. Sets are 0 to set_count - 1. */
    int32_t set_count;
} mirabon_container_info;

/* Filled by mirabon_get_texture_info; the caller sets `size` first. */
typedef struct mirabon_texture_info {
    size_t size; /* sizeof(mirabon_texture_info) */
    unsigned width;
    unsigned height;
    unsigned bits_per_texel; /* 4 or 8 */
    int indexed;             /* 1: palette indices; 0: intensity (grey) */
} mirabon_texture_info;

/* A frame at which the palette or the texture in force changed; -1 while
 * none is in force yet. A change with texture -1 has no image. Arrays of
 * them are filled by mirabon_get_change_list, which takes the caller's
 * element size. */
typedef struct mirabon_change {
    int frame;
    int palette;
    int texture;
} mirabon_change;

/* A whole conversion, as the command line does it. Start from
 * mirabon_convert_options_init, which sets `size` and every default; fields
 * beyond a caller's `size` are the defaults. */
typedef struct mirabon_convert_options {
    size_t size; /* sizeof(mirabon_convert_options) */
    /* The stem of every image name, and what the version is chosen from.
     * The file is opened unless `data` is given. */
    const char* input_path;
    /* The container's bytes, read instead of the file when not null. */
    const void* data;
    size_t data_size;
    /* 1 to MIRABON_MAX_JOBS; 0: one per processor this process may use. */
    unsigned jobs;
    /* Bytes in flight beside the next image to write; 0: the default. */
    uint64_t budget;
    /* The text: to `text` when it is set, else to `out` and `err`; a null
     * stream drops its text. */
    void (*text)(void* context, mirabon_stream stream, const char* bytes, size_t size);
    void* text_context;
    FILE* out;
    FILE* err;
    /* The images: files created by name unless `image_open` is set.
     * image_open returns null when the image cannot be created; write and
     * close return 0 on success, anything else on failure. close is called
     * once for every image opened, whatever happened.
     * Every callback may run on the caller's thread or on one of the
     * library's; calls never overlap, and come in frame order. */
    void* (*image_open)(void* context, const char* name);
    int (*image_write)(void* image, const unsigned char* bytes, size_t size);
    int (*image_close)(void* image);
    void* image_context;
    /* 0.3: asked after each image is written and while one is made (done:
     * the images written so far; total: 0, the count being unknown until
     * the end). A stop takes effect before the next image is read or
     * opened: an image already opened is finished whole, the ones behind it
     * are dropped, and the conversion returns MIRABON_ERROR_CANCELLED with
     * its images so far and every progress line before the first image it
     * left out (a stop after the last image changes nothing). Null: never
     * asked. */
    mirabon_progress_fn progress;
    void* progress_context;
} mirabon_convert_options;

/* The sizes 0.1 published, the smallest every later version accepts: the
 * end of each structure's last 0.1 field (0.1's sizeof). */
#define MIRABON_CONTAINER_INFO_SIZE_0_1 (offsetof(mirabon_container_info, set_count) + sizeof(int32_t))
#define MIRABON_TEXTURE_INFO_SIZE_0_1 (offsetof(mirabon_texture_info, indexed) + sizeof(int))
#define MIRABON_CHANGE_SIZE_0_1 (offsetof(mirabon_change, texture) + sizeof(int))
#define MIRABON_CONVERT_OPTIONS_SIZE_0_1 (offsetof(mirabon_convert_options, image_context) + sizeof(void*))

/* "0.3": the version of the library in use (MAJOR.MINOR). */
MIRABON_API const char* mirabon_version(void);

/* Static English words for a status ("success", "the input cannot be
 * opened", ...); "unknown status" for a value no version knows. Never null. */
MIRABON_API const char* mirabon_status_string(mirabon_status status);

/* What jobs = 0 stands for: the processors this process may run on, from
 * 1 to MIRABON_MAX_JOBS. */
MIRABON_API unsigned mirabon_default_jobs(void);

/* A handle with nothing open; null when no memory can be had. */
MIRABON_API mirabon_container* mirabon_create(void);
/* Closes what is open and frees the handle; null is ignored. */
MIRABON_API void mirabon_destroy(mirabon_container* container);

/* The message of the last call made with the handle, one or more whole
 * lines, or "". Owned by the handle; valid until its next call. */
MIRABON_API const char* mirabon_last_message(const mirabon_container* container);

/* Opens a container file, closing what was open. The version comes from
 * the name: ".gfo2" or ".gfo3" from the last '.' of the whole path, else
 * version 3 (the message then holds the converter's note saying so). */
MIRABON_API mirabon_status mirabon_open_path(mirabon_container* container, const char* path);
/* Opens the container held in `data` (borrowed: it must stay as it is
 * until the handle is closed), version 2 or 3. */
MIRABON_API mirabon_status mirabon_open_memory(mirabon_container* container, const void* data, size_t size,
                                               int version);
/* Closes what is open; the handle stays usable, its message "". */
MIRABON_API void mirabon_close(mirabon_container* container);

MIRABON_API mirabon_status mirabon_get_info(mirabon_container* container, mirabon_container_info* info);
MIRABON_API mirabon_status mirabon_get_texture_info(mirabon_container* container, int texture,
                                                    mirabon_texture_info* info);

/* The changes of one set in frame order, as the converter's frame walk
 * finds them: the first `capacity` into `changes` (which may be null when
 * capacity is 0), the number of them all into `*count`. Elements of 0.1's
 * size; mirabon_get_change_list takes the caller's. */
MIRABON_API mirabon_status mirabon_get_changes(mirabon_container* container, int set, mirabon_change* changes,
                                               size_t capacity, size_t* count);
/* Like mirabon_get_changes, with the caller's element size: element_size >=
 * MIRABON_CHANGE_SIZE_0_1; each element is `element_size` bytes apart, and
 * of each only the first min(element_size, sizeof(mirabon_change)) bytes
 * are written (a newer caller's tail is left untouched). */
MIRABON_API mirabon_status mirabon_get_change_list(mirabon_container* container, int set, void* changes,
                                                   size_t element_size, size_t capacity, size_t* count);

/* Change `change` (an index into the set's changes) as width * height * 4
 * bytes of R, G, B, A, rows top to bottom, into the caller's `rgba`. */
MIRABON_API mirabon_status mirabon_render_rgba(mirabon_container* container, int set, size_t change,
                                               unsigned char* rgba, size_t rgba_size);
/* The same change as the PNG file the converter writes for it, byte for
 * byte: `*png` is malloc'd for the caller, who frees it with mirabon_free.
 * On every failure `*png` is null and `*png_size` 0 (where those pointers
 * are not null). */
MIRABON_API mirabon_status mirabon_encode_png(mirabon_container* container, int set, size_t change,
                                              unsigned char** png, size_t* png_size);
/* The palette in force at change `change` of `set`, decoded exactly as the
 * converter decodes it for that change's texture: 16 or 256 entries of
 * R, G, B, A (4 bytes each) into `rgba` (rgba_size >= 4 * entries);
 * *entries = the number of entries (0 for an intensity texture, and then
 * rgba may be null). Same errors as mirabon_render_rgba. */
MIRABON_API mirabon_status mirabon_get_palette_rgba(mirabon_container* container, int set, size_t change,
                                                    unsigned char* rgba, size_t rgba_size, size_t* entries);
/* 0.3: the palette indices of change `change` of `set`: width * height
 * bytes, rows top to bottom, each 0 to 15 or 0 to 255 as the texture's bits
 * per texel; for an intensity texture its 4-bit values 0 to 15. Same errors
 * as mirabon_render_rgba; MIRABON_ERROR_ARGUMENT when indices_size is below
 * width * height. */
MIRABON_API mirabon_status mirabon_render_indices(mirabon_container* container, int set, size_t change,
                                                  unsigned char* indices, size_t indices_size);
/* 0.3: the palette in force at change `change` of `set` as its stored
 * 16-bit words (b0 << 8 | b1, docs/format.md gives their two forms), 16 or
 * 256 of them into `values` (capacity >= entries); *entries = the number of
 * entries, 0 for an intensity texture (values may then be null). */
MIRABON_API mirabon_status mirabon_get_palette_values(mirabon_container* container, int set, size_t change,
                                                      uint16_t* values, size_t capacity, size_t* entries);
/* 0.3: the same change as an indexed PNG: colour type 3, bit depth 4 or 8
 * as the texture's bits per texel, PLTE holding every palette entry in the
 * container's order, tRNS only when an entry's alpha is below 255 (cut
 * after the last such entry); an intensity texture as depth 4 over 16 greys.
 * Decoded to RGBA it is mirabon_encode_png's image exactly. Ownership and
 * failures as mirabon_encode_png. */
MIRABON_API mirabon_status mirabon_encode_indexed_png(mirabon_container* container, int set, size_t change,
                                                      unsigned char** png, size_t* png_size);
/* 0.3: the progress callback of the calls made with the handle from now on
 * (renders and encodings, asked once per band of rows: done and total are
 * rows; the edits begun on it and their writes), until set again; null
 * removes it. Kept across open and close. */
MIRABON_API void mirabon_set_progress(mirabon_container* container, mirabon_progress_fn progress, void* context);

/* Frees what the library handed over; null is ignored. */
MIRABON_API void mirabon_free(void* memory);

/* The file name the converter writes for `set` and `frame` of the input
 * named `input_path`: "%s_%02d_%03d.png". Writes it NUL-terminated, cut to
 * name_size (name may be null when name_size is 0); returns the length of
 * the whole name without the NUL, as snprintf does. */
MIRABON_API size_t mirabon_image_name(const char* input_path, int set, int frame, char* name, size_t name_size);

/* Sets `size` to `size` and every field it covers to its default: no
 * input, no data, jobs 0, the default budget, no text callback, out and err
 * null, files on disk. Bytes beyond the library's own sizeof are left as
 * they are. MIRABON_ERROR_ARGUMENT for a null `options` or a size below
 * MIRABON_CONVERT_OPTIONS_SIZE_0_1. */
MIRABON_API mirabon_status mirabon_convert_options_init_sized(mirabon_convert_options* options, size_t size);
/* 0.1's initialiser, kept for the programs built against 0.1: initialises
 * MIRABON_CONVERT_OPTIONS_SIZE_0_1 bytes. Callers built against this
 * header reach mirabon_convert_options_init_sized through the macro below,
 * which passes their sizeof. */
MIRABON_API void mirabon_convert_options_init(mirabon_convert_options* options);
#define mirabon_convert_options_init(options) mirabon_convert_options_init_sized((options), sizeof *(options))
/* Converts a whole container exactly as the command line does; the failure's
 * message (the lines the conversion wrote on its error stream: libpng's,
 * then the converter's last words) goes into `message` as well,
 * NUL-terminated and cut to `message_size`, when it is not null. */
MIRABON_API mirabon_status mirabon_convert(const mirabon_convert_options* options, char* message,
                                           size_t message_size);

/* 0.3: edits. A builder over an open container: new texels for its
 * textures and new colours for its palettes, gathered call by call, then
 * one new container written with only the changed records replaced and
 * every other byte of the input kept. Nothing is written until asked.
 *
 * A record that fits in its old place, where nothing else reads those
 * bytes, is rewritten there; any other goes into a chunk of its own at the
 * end, and the directory points to it. An image (RGBA or PNG) that shows
 * what its frame shows now plays no part. Images are matched against the
 * palette in force for their change as the edit holds it when they are put:
 * a palette set before counts. Images of one texture must agree: each pixel
 * takes a value that gives every one of them its colour.
 *
 * The edit copies the container's bytes when it begins; the handle may then
 * be used for anything but must outlive the edit (its progress callback is
 * the one edits call). An edit is used by one thread at a time. Every call
 * but mirabon_edit_free and mirabon_edit_message sets the edit's message:
 * one or more whole lines on failure, "" on success. */
typedef struct mirabon_edit mirabon_edit;

/* Colours that no entry shows (in images), or that neither 16-bit form holds
 * (in palettes), take the nearest one instead of being refused. */
#define MIRABON_EDIT_NEAREST 1u
/* mirabon_edit_write_path fails, atomically, when the path exists: a file
 * that appears there meanwhile is never replaced. */
#define MIRABON_WRITE_NO_CLOBBER 1u

/* An edit of the container open in the handle; *edit is null on failure,
 * whose words are the handle's message. */
MIRABON_API mirabon_status mirabon_edit_begin(mirabon_container* container, mirabon_edit** edit);
/* Frees the edit and whatever it holds; null is ignored. */
MIRABON_API void mirabon_edit_free(mirabon_edit* edit);
/* The message of the last call made with the edit, or ""; owned by the
 * edit, valid until its next call. "" for null. */
MIRABON_API const char* mirabon_edit_message(const mirabon_edit* edit);

/* The name the images of the following puts go by in later messages (a
 * disagreement names the first image that changed the texture); null: "an
 * earlier image". Copied. */
MIRABON_API mirabon_status mirabon_edit_set_image_name(mirabon_edit* edit, const char* name);

/* The texture in force at change `change` of `set` gets new texel values:
 * width * height bytes, rows top to bottom, each below 16 or 256 as the
 * texture's bits per texel (an intensity texture's 4-bit values). What
 * earlier puts gave the texture is replaced. */
MIRABON_API mirabon_status mirabon_edit_put_indices(mirabon_edit* edit, int set, size_t change,
                                                    const unsigned char* indices, size_t size);
/* The same from width * height * 4 bytes of R, G, B, A: each pixel must be
 * the colour of an entry of the palette in force (or of one of the 16 grey
 * levels), else MIRABON_ERROR_EDIT naming the first that is not; flags:
 * MIRABON_EDIT_NEAREST. A fully transparent pixel keeps its texel when that
 * entry is fully transparent too, else takes the lowest fully transparent
 * entry; only a palette without one refuses it. */
MIRABON_API mirabon_status mirabon_edit_put_rgba(mirabon_edit* edit, int set, size_t change,
                                                 const unsigned char* rgba, size_t size, unsigned flags);
/* The same from a PNG file's bytes. An indexed PNG (colour type 3, any
 * depth) whose PLTE holds the palette in force entry for entry, in order (a
 * longer PLTE padded after the last entry is fine), gives its indices as
 * they stand, so repeated colours are exact; any other indexed PNG (an
 * editor's re-save: reordered, an entry added, depth raised, chunks added)
 * has each entry mapped by colour, as RGBA pixels are. Any other PNG is read
 * as RGBA, its samples exactly 8-bit values. MIRABON_ERROR_EDIT for a PNG
 * that is not what the texture needs: another size, a damaged or truncated
 * file, a CRC error, an interlaced indexed PNG, a PLTE over 256 entries or
 * not a multiple of 3 bytes, a tRNS longer than the PLTE, an index with no
 * PLTE entry. */
MIRABON_API mirabon_status mirabon_edit_put_png(mirabon_edit* edit, int set, size_t change, const void* png,
                                                size_t size, unsigned flags);

/* Many PNGs at once: as mirabon_edit_put_png puts them one by one in their
 * order, but those of different textures on up to `jobs` threads side by
 * side (0: one per processor this process may use, at most
 * MIRABON_MAX_JOBS). Each element is images[0].size bytes after the one
 * before (the caller's sizeof, at least MIRABON_EDIT_IMAGE_SIZE_0_3), and
 * gets its own outcome. Returns MIRABON_OK when every one was taken, else
 * the status of the first that was not, whose words are the edit's message.
 * The names are the images' names in messages, as
 * mirabon_edit_set_image_name gives them; they may be null. The edit's
 * writes then code the changed textures on as many threads. */
typedef struct mirabon_edit_image {
    size_t size; /* sizeof(mirabon_edit_image) */
    int set;
    size_t change;
    const void* png;
    size_t png_size;
    unsigned flags; /* MIRABON_EDIT_NEAREST */
    const char* name;
    /* Set by the call: */
    mirabon_status status;
    int changed;     /* as mirabon_edit_put_result's */
    uint64_t misses; /* as mirabon_edit_put_result's */
    char* message;   /* the failure's words (one or more whole lines), malloc'd for the caller
                        (mirabon_free); null when it was taken */
} mirabon_edit_image;
#define MIRABON_EDIT_IMAGE_SIZE_0_3 (offsetof(mirabon_edit_image, message) + sizeof(char*))
MIRABON_API mirabon_status mirabon_edit_put_pngs(mirabon_edit* edit, mirabon_edit_image* images, size_t count,
                                                 unsigned jobs);

/* What the last put did; the caller sets `size` first. */
typedef struct mirabon_edit_put_result {
    size_t size;     /* sizeof(mirabon_edit_put_result) */
    int changed;     /* 1: the texture's texels differ now; 0: the image showed what its frame shows */
    uint64_t misses; /* pixels no entry shows, when the put was refused for them */
} mirabon_edit_put_result;
MIRABON_API mirabon_status mirabon_edit_get_put_result(const mirabon_edit* edit, mirabon_edit_put_result* result);

/* Palette `palette` (its index in the directory) gets new colours, 16 or
 * 256 entries as the record holds (a version 3 record's kind says which;
 * a version 2 record, read by 8-bit textures only, holds 256). As R, G, B, A: an entry whose colour neither 16-bit form
 * holds exactly is refused, naming the entry and the colour, unless flags
 * has MIRABON_EDIT_NEAREST. The form follows the alpha: 255 the opaque
 * 5-5-5 form, anything lower the 3-bit alpha with 4-4-4 colour. An entry
 * given the colour it shows keeps its 16 bits exactly. */
MIRABON_API mirabon_status mirabon_edit_set_palette_rgba(mirabon_edit* edit, int palette, const unsigned char* rgba,
                                                         size_t entries, unsigned flags);
/* The same as stored 16-bit words (b0 << 8 | b1). */
MIRABON_API mirabon_status mirabon_edit_set_palette_values(mirabon_edit* edit, int palette, const uint16_t* values,
                                                           size_t entries);

/* Writes the new container to `path`: a temporary file beside it, synced to
 * the disk, renamed into place, and the folder synced after; nothing under
 * `path` until it is whole. flags: MIRABON_WRITE_NO_CLOBBER, which gives
 * MIRABON_ERROR_ARGUMENT when the path exists. MIRABON_ERROR_IMAGE when the
 * file cannot be written. The handle's progress callback is asked once per
 * changed texture coded again (done and total: textures) and once per
 * 16 MiB written (bytes); a stop gives MIRABON_ERROR_CANCELLED and leaves
 * nothing behind. */
MIRABON_API mirabon_status mirabon_edit_write_path(mirabon_edit* edit, const char* path, unsigned flags);
/* The same into memory: `*data` is malloc'd for the caller (mirabon_free),
 * `*size` its length; null and 0 on every failure. Asked as above, per
 * texture coded. */
MIRABON_API mirabon_status mirabon_edit_write_memory(mirabon_edit* edit, unsigned char** data, size_t* size);

/* What the last write did to a texture or a palette; the caller sets `size`
 * first. All 0 for a record the write left as it was. */
typedef struct mirabon_edit_record_summary {
    size_t size;              /* sizeof(mirabon_edit_record_summary) */
    int changed;              /* 1: its record was rewritten */
    int appended;             /* 1: at the end, 0: in its old place */
    unsigned changed_images;  /* texture: the puts that changed it */
    unsigned changed_entries; /* palette: entries whose words differ */
    uint64_t stored_size;     /* texture: its stored (coded) texel bytes now */
    uint64_t old_stored_size; /* texture: the same in the input */
} mirabon_edit_record_summary;
MIRABON_API mirabon_status mirabon_edit_get_texture_summary(const mirabon_edit* edit, int texture,
                                                            mirabon_edit_record_summary* summary);
MIRABON_API mirabon_status mirabon_edit_get_palette_summary(const mirabon_edit* edit, int palette,
                                                            mirabon_edit_record_summary* summary);

#ifdef __cplusplus
}
#endif

#endif /* MIRABON_H */
