/*
 * Turns a fault value into the words printed for it. One switch formats each kind with snprintf
 * into a buffer of the caller's, and the allocating variant runs that switch twice, first to
 * measure and then to fill. Nothing is printed here and no state is kept.
 */
#include "common/fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t describe_fault(const fault& f, const char* input_path, char* text, size_t size)
{
    int length = 0;
    switch (f.kind) {
    case fault_kind::none:
        length = std::snprintf(text, size, "%s", "");
        break;
    case fault_kind::cannot_open:
        length = std::snprintf(text, size, "error opening %s\nfailed.\n", input_path);
        break;
    case fault_kind::no_chunks:
        length = std::snprintf(text, size, "GTPA and GTEX chunks not found\nfailed.\n");
        break;
    case fault_kind::container:
        length = std::snprintf(text, size, "failed.\n");
        break;
    case fault_kind::render:
        length = std::snprintf(text, size, "failed rendering set %d frame %d\n", int(f.first), int(f.second));
        break;
    case fault_kind::texture:
        length = std::snprintf(text, size, "failed processing texture\n");
        break;
    case fault_kind::expansion:
        length = std::snprintf(text, size, "decompression did not go as expected\n");
        break;
    case fault_kind::expansion_sizes:
        // Both sizes print in hex without a prefix: first = 4096 and second = 8192 give "1000 !=
        // 2000".
        length = std::snprintf(text, size, "%lx != %lx\ndecompression did not go as expected\n",
                               static_cast<unsigned long>(f.first), static_cast<unsigned long>(f.second));
        break;
    case fault_kind::image:
        length = std::snprintf(text, size, "failed while trying to generate PNG.\n");
        break;
    case fault_kind::output:
        length = std::snprintf(text, size, "standard output could not be written: %s\n",
                               std::strerror(int(f.first)));
        break;
    case fault_kind::stopped:
        length = std::snprintf(text, size, "stopped by the caller\n");
        break;
    }
    // A negative result is snprintf failing. Cast as it is, -1 would become the largest size_t,
    // and the + 1 in fault_text would wrap it to 0.
    return length < 0 ? 0 : size_t(length);
}

char* fault_text(const fault& f, const char* input_path)
{
    // With a null buffer of size 0 snprintf only counts; the + 1 is room for the terminating NUL.
    const size_t size = describe_fault(f, input_path, nullptr, 0) + 1;
    auto* text = static_cast<char*>(std::malloc(size));
    if (text != nullptr)
        describe_fault(f, input_path, text, size);
    return text;
}
