/*
 * Builds repeatable test data and call sequences from a seed, then feeds them to this project's
 * deflate and to zlib, call by call, expecting the same result and the same output bytes after
 * each one. The comparison means something only if the installed zlib makes the expected bytes,
 * which zlib_oracle_problem settles with a version check and a known answer. Problems come back as
 * text, and an empty string means there is none.
 */
#include "deflate_cases.h"

#include <zlib.h>

#include <cstring>
#include <random>

const char* kind_name(data_kind kind)
{
    switch (kind) {
    case data_kind::random: return "random";
    case data_kind::zeros: return "zeros";
    case data_kind::text: return "text";
    case data_kind::periodic: return "periodic";
    case data_kind::image_rows: return "image_rows";
    case data_kind::long_runs: return "long_runs";
    case data_kind::mixed: return "mixed";
    }
    return "?";
}

namespace {

// Appends exactly size bytes after whatever out already holds, which is what lets the mixed kind
// call it again for each piece. The order and number of draws from rng decide the data: one draw
// more or less changes what follows, and with it the input behind known_length and known_check.
void append_kind(std::vector<unsigned char>& out, data_kind kind, size_t size, std::mt19937& rng)
{
    const size_t end = out.size() + size;
    switch (kind) {
    case data_kind::random:
        while (out.size() < end)
            out.push_back((unsigned char)rng());
        break;
    case data_kind::zeros:
        out.resize(end, 0);
        break;
    case data_kind::text: {
        static const char* const words[] = {"the ",  "image ", "palette ", "of ",   "frames ", "and ",   "a ",
                                            "tile ", "row, ",  "texture ", "set\n", "colour ", "index. ", "band "};
        while (out.size() < end) {
            const char* w = words[rng() % (sizeof words / sizeof *words)];
            for (; *w != 0 && out.size() < end; ++w)
                out.push_back((unsigned char)*w);
        }
        break;
    }
    case data_kind::periodic: {
        while (out.size() < end) {
            // A period of 1 to 7 bytes, repeated over a stretch of 16 to 3015. All seven pattern
            // bytes are drawn even when the period is shorter; with period 3 only the first three
            // are used.
            const size_t period = 1 + rng() % 7;
            unsigned char pattern[7];
            for (auto& p : pattern)
                p = (unsigned char)rng();
            const size_t stretch = 16 + rng() % 3000;
            for (size_t i = 0; i < stretch && out.size() < end; ++i)
                out.push_back(pattern[i % period]);
        }
        break;
    }
    case data_kind::image_rows: {
        // RGBA rows of a soft gradient with noise, each behind a filter byte
        // and filtered with Sub or Up, as a PNG's image data.
        const size_t width = 16 + rng() % 200;
        // above keeps the previous row unfiltered, as Up needs it. It starts as zeros, though row
        // 0 is filtered with Sub and does not read it.
        std::vector<unsigned char> above(width * 4, 0), row(width * 4);
        unsigned y = 0;
        while (out.size() < end) {
            for (size_t x = 0; x < width; ++x)
                for (size_t c = 0; c < 4; ++c)
                    row[x * 4 + c] = (unsigned char)(c == 3 ? 255 : (x * (c + 1) + y * 3 + (rng() % 5)) & 0xff);
            // PNG's filter numbers: even rows get 1 (Sub), odd rows get 2 (Up).
            const unsigned filter = 1 + y % 2;
            out.push_back((unsigned char)filter);
            for (size_t i = 0; i < row.size() && out.size() < end; ++i) {
                // Sub takes the same channel of the pixel before, 4 bytes back, and the first
                // pixel has 0 there. The difference wraps modulo 256: a 3 after a 250 is stored as
                // 9.
                const unsigned char left = i >= 4 ? row[i - 4] : 0;
                out.push_back((unsigned char)(row[i] - (filter == 1 ? left : above[i])));
            }
            above = row;
            ++y;
        }
        break;
    }
    case data_kind::long_runs:
        while (out.size() < end) {
            // About one run in four repeats a random byte; the others repeat 0x20, so neighbouring
            // runs often join into one longer than the 2000-byte limit of a single run.
            const unsigned char b = (unsigned char)(rng() % 4 == 0 ? rng() : 0x20);
            const size_t run = 1 + rng() % 2000;
            for (size_t i = 0; i < run && out.size() < end; ++i)
                out.push_back(b);
        }
        break;
    case data_kind::mixed:
        while (out.size() < end) {
            // Draws from the first six entries of all_kinds. The piece is capped at the room left,
            // because the nested call works out its own end and knows nothing of this one.
            const data_kind part = all_kinds[rng() % 6];
            const size_t piece = 1 + rng() % 5000;
            append_kind(out, part, piece < end - out.size() ? piece : end - out.size(), rng);
        }
        break;
    }
}

}  // namespace

// The same kind, size and seed give the same bytes on every platform: the standard fixes the
// output of mt19937, and the draws are reduced with % and not with library distributions, whose
// results may vary.
std::vector<unsigned char> make_data(data_kind kind, size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> out;
    out.reserve(size);
    append_kind(out, kind, size, rng);
    return out;
}

// Splits total bytes into calls whose sizes add up to exactly total, then adds an empty finishing
// call. A total of 0 gives that finishing call alone.
std::vector<deflate_call> make_calls(size_t total, deflate_flush flush, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<deflate_call> calls;
    size_t left = total;
    while (left != 0) {
        // Mostly short stretches, some empty, now and then a long one.
        const unsigned pick = rng() % 16;
        // Out of 16 picks, one is empty, eleven are 0 to 699 bytes and four are 0 to 39999. Empty
        // calls leave left as it is, so they only lengthen the list.
        size_t size = pick == 0 ? 0 : pick < 12 ? rng() % 700 : rng() % 40000;
        if (size > left)
            size = left;
        left -= size;
        // With flush none the second draw is skipped, so the same seed gives other sizes than it
        // does with a real flush. Otherwise about one call in three flushes.
        const bool flushes = flush != deflate_flush::none && rng() % 3 == 0;
        calls.push_back(deflate_call{size, flushes ? flush : deflate_flush::none});
    }
    calls.push_back(deflate_call{0, deflate_flush::finish});
    return calls;
}

namespace {

// Spelled as zlib_result_name spells them, because compare_with_zlib compares the two results as
// strings. "sink failed" and "?" match nothing on zlib's side, so they always count as a
// difference.
const char* result_name(deflate_result r)
{
    switch (r) {
    case deflate_result::ok: return "Z_OK";
    case deflate_result::stream_end: return "Z_STREAM_END";
    case deflate_result::no_progress: return "Z_BUF_ERROR";
    case deflate_result::misuse: return "Z_STREAM_ERROR";
    case deflate_result::sink_failed: return "sink failed";
    }
    return "?";
}

const char* zlib_result_name(int r)
{
    switch (r) {
    case Z_OK: return "Z_OK";
    case Z_STREAM_END: return "Z_STREAM_END";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    }
    return "other";
}

bool append_to(void* context, const unsigned char* data, size_t size)
{
    auto& out = *static_cast<std::vector<unsigned char>*>(context);
    out.insert(out.end(), data, data + size);
    return true;
}

std::string describe(const deflate_settings& s)
{
    return "level " + std::to_string(s.level) + ", windowBits " + std::to_string(s.window_bits) + ", memLevel " +
           std::to_string(s.mem_level) + (s.strategy == deflate_strategy::filtered ? ", Z_FILTERED" : ", default");
}

}  // namespace

// The sizes in calls must not add up to more than data holds. The sink keeps the address of out,
// so out has to stay in place until deflate_close. If the deflate does not open, the result is
// empty.
std::vector<unsigned char> our_stream(const std::vector<unsigned char>& data, const std::vector<deflate_call>& calls,
                                      const deflate_settings& settings)
{
    std::vector<unsigned char> out;
    deflate_state* s = deflate_open(settings, deflate_sink{&out, append_to});
    if (s == nullptr)
        return out;
    size_t at = 0;
    for (const deflate_call& c : calls) {
        deflate_write(s, data.data() + at, c.size, c.flush);
        at += c.size;
    }
    deflate_close(s);
    return out;
}

// Returns an empty string when both agree on every call, otherwise the first difference along with
// the settings. As in our_stream, the sizes in calls must fit within data.
std::string compare_with_zlib(const std::vector<unsigned char>& data, const std::vector<deflate_call>& calls,
                              const deflate_settings& settings)
{
    std::vector<unsigned char> ours;
    deflate_state* s = deflate_open(settings, deflate_sink{&ours, append_to});
    if (s == nullptr)
        return "our deflate would not open at " + describe(settings);
    // Zeroed allocator fields make zlib use its own default allocator.
    z_stream z{};
    // The strategy goes to zlib as a plain number, as each call's flush does below, so the
    // enumerators must keep zlib's values.
    if (deflateInit2(&z, settings.level, Z_DEFLATED, settings.window_bits, settings.mem_level, int(settings.strategy)) !=
        Z_OK) {
        deflate_close(s);
        return "zlib would not open at " + describe(settings);
    }
    // Room for anything a call can make, so zlib never stops for output,
    // and never has less than a whole stored block's room (which would make
    // it cut level 0's blocks shorter).
    std::vector<unsigned char> theirs(deflateBound(&z, data.size()) + 64 * (calls.size() + 1) + (1 << 17));
    // Set only once: zlib moves next_out forward itself, so its output gathers in theirs and
    // total_out is the length to hold against ours.
    z.next_out = theirs.data();
    z.avail_out = uInt(theirs.size());
    std::string problem;
    size_t at = 0;
    // Stops at the first problem, so the message names the earliest call that went wrong.
    for (size_t i = 0; i < calls.size() && problem.empty(); ++i) {
        const deflate_call& c = calls[i];
        const deflate_result r = deflate_write(s, data.data() + at, c.size, c.flush);
        z.next_in = const_cast<unsigned char*>(data.data() + at);
        z.avail_in = uInt(c.size);
        const int zr = deflate(&z, int(c.flush));
        at += c.size;
        const std::string expected = zlib_result_name(zr);
        // Z_BUF_ERROR does not end the run: zlib gives it for a repeated empty call without a
        // stronger flush, and agreeing on it is enough. The order of the checks matters, since
        // equal sizes must be established before memcmp reads ours.size() bytes from both buffers.
        if (expected != result_name(r))
            problem = "call " + std::to_string(i) + " returned " + result_name(r) + ", zlib " + expected;
        else if ((zr == Z_OK || zr == Z_STREAM_END) && z.avail_in != 0)
            problem = "zlib left input of call " + std::to_string(i) + " unread";
        else if (ours.size() != z.total_out)
            problem = "after call " + std::to_string(i) + " (flush " + std::to_string(int(c.flush)) + ") " +
                      std::to_string(ours.size()) + " bytes out, zlib " + std::to_string(z.total_out);
        else if (std::memcmp(ours.data(), theirs.data(), ours.size()) != 0) {
            // Needs no bound, because memcmp has just found a difference within ours.size() bytes.
            size_t d = 0;
            while (ours[d] == theirs[d])
                ++d;
            problem = "after call " + std::to_string(i) + " the streams differ at byte " + std::to_string(d) + " of " +
                      std::to_string(ours.size());
        }
    }
    deflateEnd(&z);
    deflate_close(s);
    if (!problem.empty())
        problem += " (" + describe(settings) + ", " + std::to_string(data.size()) + " bytes in " +
                   std::to_string(calls.size()) + " calls)";
    return problem;
}

namespace {

// What zlib 1.2.13 makes of the known case below.
constexpr uLong known_length = 9234;
constexpr uLong known_check = 2248694443u;

}  // namespace

// Returns an empty string if the installed zlib can serve as the reference, otherwise the reason
// it cannot. The known answer depends on make_data as well as on zlib: any change to the mixed
// data calls for new constants.
std::string zlib_oracle_problem()
{
    const std::string version = zlibVersion();
    // rfind with position 0 tests for a prefix, so "1.3" and "1.3.1" pass while "1.2.11" is turned
    // away. The version string does not prove which bytes come out, hence the trial run below.
    if (version != "1.2.13" && version.rfind("1.3", 0) != 0)
        return "the system zlib is " + version +
               ", not the pinned algorithm (1.2.13, or a 1.3 release that makes its bytes): its bytes cannot judge "
               "this deflate; build with -DMIRABON_OWN_DEFLATE=OFF or test against zlib 1.2.13";
    // A known answer: 20,000 bytes of mixed data at libpng's settings made,
    // by zlib 1.2.13, a stream of this length and Adler-32.
    const std::vector<unsigned char> data = make_data(data_kind::mixed, 20000, 7);
    std::vector<unsigned char> out(compressBound(uLong(data.size())));
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_FILTERED);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    const uLong length = z.total_out;
    deflateEnd(&z);
    // The inner call with a null buffer returns Adler-32's starting value, 1.
    const uLong check = adler32(adler32(0, nullptr, 0), out.data(), uInt(length));
    if (length != known_length || check != known_check)
        return "the system zlib " + version + " makes other bytes than zlib 1.2.13 for a known case (" +
               std::to_string(length) + " bytes, Adler-32 " + std::to_string(check) + "; 1.2.13 makes " +
               std::to_string(known_length) + " bytes, " + std::to_string(known_check) +
               "): its algorithm differs from the pinned one, so it cannot judge this deflate";
    return {};
}
