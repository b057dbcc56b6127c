// Writes the C test's containers into a folder, or only those named:
//   make_api_inputs DIR [NAME...]
#include <cstdio>
#include <cstring>
#include <string>

#include "api_inputs.h"
#include "edit/rules_sample.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [NAME...]\n", argv[0]);
        return 2;
    }
    const auto wanted = [&](const std::string& name) {
        for (int i = 2; i < argc; ++i)
            if (name == argv[i])
                return true;
        return argc == 2;
    };
    for (const api_inputs::named_input& input : api_inputs::c_test_inputs()) {
        if (!wanted(input.name))
            continue;
        const std::string path = std::string(argv[1]) + "/" + input.name;
        if (!gfof::write_file(path, gfof::build(input.make()))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // The matching rules' container, for the Python package's tests; named only.
    if (argc > 2 && wanted("rules.gfo3") &&
        !gfof::write_file(std::string(argv[1]) + "/rules.gfo3", gfof::build(rules_sample::container()))) {
        std::fprintf(stderr, "cannot write %s/rules.gfo3\n", argv[1]);
        return 1;
    }
    return 0;
}
