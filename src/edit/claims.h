// What else reads the bytes an edit would rewrite. A container may let its
// structures share bytes: a palette that runs into a texture record or over
// the directory, a texture or a set record inside another texture's stored
// literal, records that run over a chunk header. A record or a directory
// slot is rewritten in place only when none of them stands on its bytes.
//
// Every structure the reader may read, and the bytes it reads:
//   chunk header     tag and length, 8 bytes at each chunk of the scan
//   directory        4 + 4 * (P + T) bytes at the GTEX body
//   set table        12 + 4 * N bytes at the GTPA body
//   set record       H + 4 * (KP + KT) bytes at each set table entry
//   palette record   [4-byte header in version 3,] 32 or 512 bytes of entries
//   texture record   header, GFCP header and stored texels: 8 or 12 + L bytes
// Each is taken as its fields say and cut at the end of the file; fields
// that cannot be read claim what can be.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"

enum class structure { chunk_header, directory, set_table, set_record, palette_record, texture_record };

// The input as pack holds it: its bytes and where the reading found its
// two bodies.
struct claims_input {
    const unsigned char* data;
    size_t size;
    int format_version;
    texture_directory directory;
    int64_t gtpa_body;
};

// One structure's bytes, [begin, end) of the input.
struct claim {
    structure kind;
    uint32_t index;  // chunk, set, palette or texture number; 0 for the two tables
    uint64_t begin;
    uint64_t end;
};

// Bytes about to be rewritten (a record, or a directory slot), and what
// else reads them.
struct claim_query {
    structure own_kind;  // the structure the bytes belong to, which does not count
    uint32_t own_index;
    uint64_t begin;
    uint64_t end;
    bool met;     // some other structure reads a byte of [begin, end)
    claim found;  // when met: the first one, in the order of the table above
};

// One walk over every structure for all the queries: the structures are
// what the reading walked already, and the queries the bytes to rewrite.
void find_other_claims(const claims_input& input, claim_query* queries, size_t count);

// The offset in directory slot `slot` (palettes first, then textures);
// false when the slot does not lie in the input.
bool directory_slot(const claims_input& input, int slot, uint32_t& offset);

// A texture record's header before the GFCP header: 12 bytes in version 3,
// 8 in version 2.
uint64_t record_header_length(int format_version);

// The texture record's length as its fields give it, 8 or 12 + L (which
// may run past the end of the input); 0 when its header does not lie in
// the input.
uint64_t texture_record_length(const claims_input& input, uint32_t at);

// "chunk header", "set record", ...: for messages and tests.
const char* structure_name(structure kind);
