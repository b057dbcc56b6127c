#include "common/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail_with(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}

void fail_container()
{
    fail_with("failed.\n");
}
