// Each seed is what its name says: the valid ones convert, and each
// near-valid one fails at exactly the field it breaks, with that message.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "seeds.h"
#include "support/cli.h"

namespace seeds {

// gtest's failure lines name the seed as ctest does.
void PrintTo(const seed& s, std::ostream* os)
{
    *os << s.name << "_v" << s.version;
}

}  // namespace seeds

namespace {

class seed_corpus : public testing::TestWithParam<seeds::seed> {};

TEST_P(seed_corpus, gives_its_expected_status_and_message)
{
    const seeds::seed& s = GetParam();
    EXPECT_LT(s.data.size(), 2048u) << "seeds stay small so the fuzzer runs fast";

    cli::temp_dir dir;
    const std::string name = seeds::file_name(s);
    ASSERT_FALSE(cli::write_file(dir.path, name, s.data).empty());
    const cli::run_result r = cli::run_mirabon({name}, dir.path);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, s.status);
    EXPECT_EQ(r.err, s.err);
    if (s.status == 0) {
        EXPECT_TRUE(r.out.ends_with("Done!\n")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(all, seed_corpus, testing::ValuesIn(seeds::make_seeds()),
                         [](const testing::TestParamInfo<seeds::seed>& info) {
                             return info.param.name + "_v" + std::to_string(info.param.version);
                         });

TEST(seed_corpus_names, are_unique_per_version)
{
    std::set<std::string> names;
    for (const seeds::seed& s : seeds::make_seeds())
        EXPECT_TRUE(names.insert(seeds::file_name(s)).second) << seeds::file_name(s);
}

}  // namespace
