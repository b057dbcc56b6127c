// What each input of an extract gave, printed in the order of the inputs
// whatever finishes first, and the summary at the end.
#pragma once

#include "kit/extract_batch.h"

// The input is done: it and every one after it that is done too are printed.
void publish(batch& b, int index);

void print_summary(batch& b);
