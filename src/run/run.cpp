#include "run/run.h"

#include "commit/commit.h"
#include "common/output_file.h"
#include "common/fault.h"
#include "common/input_file.h"
#include "common/messages.h"
#include "container/container.h"
#include "container/timeline.h"
#include "texture/render.h"

namespace {

// What the reader holds for one run.
struct run_context {
    const run_request* request;
    text_streams text;
    commit_pipeline commits;
    container_input input;
};

// Stands for a run stopped because an image before failed: its message has
// been printed in its place already.
const fault image_failure_reported = make_fault(fault_kind::image);

fault choose_format_version(run_context& run)
{
    if (!version_from_name(run.input.path, run.input.format_version))
        return commit_line(run.commits, false, "%s", version_guess_line) ? fault{} : image_failure_reported;
    return {};
}

// The stored texels are read only once the budget has room for them.
fault render_change(run_context& run, const frame_change& change)
{
    image_request request{};
    texture_source source{};
    fault f = start_image_request(run.input, change, request, source);
    if (!f) {
        if (!admit_image(run.commits, request.stored_size)) {
            f = image_failure_reported;
        } else if ((f = finish_image_request(run.input, source, request))) {
            withdraw_image(run.commits, request.stored_size);
        } else if (!commit_image(run.commits, request)) {
            f = image_failure_reported;
        }
    }
    release_image_request(request);
    return f;
}

fault walk_set(run_context& run, int set_index, const texture_set& set)
{
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_change(set, set_index, at, change)) {
        if (!commit_line(run.commits, false, "%d: frame %d: palette %d, texture %d\n", set_index, change.frame,
                         change.palette, change.texture))
            return image_failure_reported;
        // A palette without a texture yet has nothing to show.
        if (change.texture == -1)
            continue;
        if (const fault f = render_change(run, change))
            return f;
    }
    return {};
}

// The sets strictly one after the other, each read only once the one before
// has handed over all its images.
fault convert_sets(run_context& run, int64_t gtpa_body, int32_t set_count)
{
    for (int32_t i = 0; i < sets_to_walk(run.request->sets, set_count); ++i) {
        if (!set_chosen(run.request->sets, i))
            continue;
        texture_set set{};
        if (const fault f = read_set_record(run.input, gtpa_body, uint32_t(i), set))
            return f;
        const fault f = walk_set(run, i, set);
        release_texture_set(set);
        if (f)
            return f;
    }
    return {};
}

fault convert(run_context& run)
{
    if (const fault f = choose_format_version(run))
        return f;
    FILE* stream = run.input.stream;
    chunk_index chunks{};
    if (const fault f = read_container_head(stream, chunks, run.input.directory))
        return f;
    const int palettes = run.input.directory.palette_count;
    const int textures = run.input.directory.texture_count;
    if (!commit_line(run.commits, false, "%d palette%s, %d texture%s\n", palettes, plural(palettes), textures,
                     plural(textures)))
        return image_failure_reported;
    uint32_t stored_count = 0;
    if (const fault f = read_set_count(stream, chunks.gtpa_body, stored_count))
        return f;
    // A stored count with its top bit set is negative as held, and so no set is read.
    const auto set_count = int32_t(stored_count);
    if (!commit_line(run.commits, false, "%d texture set%s\n", int(set_count), plural(set_count)))
        return image_failure_reported;
    return convert_sets(run, chunks.gtpa_body, set_count);
}

// The fault's message in its place, unless it has been printed already.
void report(run_context& run, const fault& f)
{
    if (f.kind == fault_kind::image || f.kind == fault_kind::stopped)
        return;
    char text[160];
    const size_t size = describe_fault(f, run.input.path, text, sizeof text);
    commit_text(run.commits, true, text, size < sizeof text ? size : sizeof text - 1);
}

// "Done!" after a whole run; whatever the outcome, a standard output that
// could not be written turns it into a failure.
int finish(run_context& run, fault& outcome)
{
    if (!outcome)
        emit_out(run.text, "Done!\n", 6);
    if (const int error = finish_out(run.text)) {
        char text[160];
        const fault f = make_fault(fault_kind::output, error);
        const size_t size = describe_fault(f, run.input.path, text, sizeof text);
        emit_error(run.text, text, size < sizeof text ? size : sizeof text - 1);
        if (!outcome)
            outcome = f;
        return 1;
    }
    return outcome ? 1 : 0;
}

}  // namespace

run_request command_line_request(const char* input_path, unsigned jobs)
{
    return run_request{input_path, nullptr, stdout, stderr, stdio_image_files(), jobs, default_budget};
}

int run_conversion(const run_request& request)
{
    fault outcome{};
    return run_conversion(request, outcome);
}

int run_conversion(const run_request& request, fault& outcome)
{
    run_context run{&request, make_text_streams(request.out, request.err), {}, {}};
    run.input.path = request.input_path;
    run.input.stream = request.input != nullptr ? request.input : open_input_file(request.input_path);
    if (run.input.stream == nullptr) {
        char text[64];
        emit_printf(run.text, true, "error opening %s\n", request.input_path);
        const size_t size = describe_fault(make_fault(fault_kind::container), request.input_path, text, sizeof text);
        emit_error(run.text, text, size);
        outcome = make_fault(fault_kind::cannot_open);
        return finish(run, outcome);
    }
    start_commits(run.commits, commit_setup{request.jobs, request.budget, &run.text, request.files, request.progress,
                                                         request.indexed});
    const fault f = convert(run);
    if (f)
        report(run, f);
    const fault written = finish_commits(run.commits);
    if (request.input == nullptr)
        std::fclose(run.input.stream);
    // An image that could not be written came before anything the reader
    // found after queueing it, whether or not the reader got that far.
    outcome = written ? written : f;
    return finish(run, outcome);
}
