// The first failure in frame order ends the run and decides its outcome, at
// every thread count: an image that cannot be written, then a set that
// cannot be read. With workers the reader reaches the damaged set long
// before the image fails (its file takes a while to fail here), yet the
// outcome is the image's, as it is one image at a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "common/fault.h"
#include "container/converter_fixture.h"
#include "mirabon.h"
#include "run/run.h"
#include "run/run_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

// Long beside the reader's few reads, short beside the harness's deadline.
constexpr useconds_t slow_failure_us = 200 * 1000;

void* open_slowly_failing(void*, const char*)
{
    usleep(slow_failure_us);
    return nullptr;
}

void* open_for_writing(void*, const char*)
{
    return tmpfile();
}

bool write_slowly_failing(void*, const unsigned char*, size_t)
{
    usleep(slow_failure_us);
    return false;
}

void flush_nothing(void*)
{
}

bool close_file(void* file)
{
    return std::fclose(static_cast<FILE*>(file)) == 0;
}

struct failing_image {
    const char* name;
    image_files files;
};

std::vector<failing_image> failing_images()
{
    return {
        {"cannot_be_created", image_files{nullptr, open_slowly_failing, write_slowly_failing, flush_nothing, close_file}},
        {"cannot_be_written", image_files{nullptr, open_for_writing, write_slowly_failing, flush_nothing, close_file}},
    };
}

// Set 0 shows one image; set 1's record is damaged.
gfof::bytes image_then_damaged_set()
{
    gfof::container c = fixture::make_container(1, 1, {gfof::make_set({{0, 0}}, {{0, 0}}),
                                                        gfof::make_set({{0, 0}}, {{0, 0}})});
    c.sets[1].tag = "GTPX";
    return gfof::build(c);
}

struct run_outcome {
    int status;
    fault outcome;
    std::string out;
    std::string err;
};

// In one directory for every run, so that the image lines name the same files.
run_outcome convert(const cli::temp_dir& dir, const gfof::bytes& data, const image_files& files, unsigned jobs)
{
    const std::string input = (dir.path / run_fixture::input).string();
    const std::string out_path = (dir.path / run_fixture::out_name).string();
    const std::string err_path = (dir.path / run_fixture::err_name).string();
    run_outcome got{};
    if (!gfof::write_file(input, data)) {
        ADD_FAILURE() << "cannot write the input";
        return got;
    }
    FILE* out = std::fopen(out_path.c_str(), "w");
    FILE* err = std::fopen(err_path.c_str(), "w");
    if (out == nullptr || err == nullptr) {
        ADD_FAILURE() << "cannot open the streams";
    } else {
        got.status = run_conversion(run_request{input.c_str(), nullptr, out, err, files, jobs, default_budget},
                                    got.outcome);
    }
    if (out != nullptr)
        std::fclose(out);
    if (err != nullptr)
        std::fclose(err);
    got.out = run_fixture::text_of(out_path);
    got.err = run_fixture::text_of(err_path);
    return got;
}

std::string message_of(const fault& f)
{
    char text[256];
    const size_t size = describe_fault(f, run_fixture::input.c_str(), text, sizeof text);
    return std::string(text, size < sizeof text ? size : sizeof text - 1);
}

void PrintTo(const failing_image& c, std::ostream* os)
{
    *os << c.name;
}

class first_failure : public testing::TestWithParam<failing_image> {};

TEST_P(first_failure, decides_the_outcome_at_every_thread_count)
{
    const gfof::bytes data = image_then_damaged_set();
    const cli::temp_dir dir;
    const run_outcome one = convert(dir, data, GetParam().files, 1);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.outcome.kind, fault_kind::image);
    EXPECT_EQ(message_of(one.outcome), "failed while trying to generate PNG.\n");
    EXPECT_TRUE(one.err.ends_with("failed while trying to generate PNG.\n")) << one.err;
    EXPECT_TRUE(one.out.starts_with("1 palette, 1 texture\n2 texture sets\n0: frame 0: palette 0, texture 0\n"))
        << one.out;
    for (const unsigned jobs : {2u, 4u, 16u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const run_outcome many = convert(dir, data, GetParam().files, jobs);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.outcome.kind, one.outcome.kind);
        EXPECT_EQ(message_of(many.outcome), message_of(one.outcome));
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.out, one.out);
    }
}

// Through the library: the status and the message, at every job count.
void* caller_open_slowly_failing(void*, const char*)
{
    usleep(slow_failure_us);
    return nullptr;
}

TEST(first_failure_in_the_library, decides_status_and_message_at_every_job_count)
{
    const gfof::bytes data = image_then_damaged_set();
    for (const unsigned jobs : {1u, 2u, 4u, 16u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        mirabon_convert_options options = api_support::in_memory(data, "t.gfo3", jobs);
        options.image_open = caller_open_slowly_failing;
        char message[256];
        EXPECT_EQ(mirabon_convert(&options, message, sizeof message), MIRABON_ERROR_IMAGE);
        EXPECT_STREQ(message, "failed while trying to generate PNG.\n");
    }
}

INSTANTIATE_TEST_SUITE_P(run, first_failure, testing::ValuesIn(failing_images()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
