// Inputs of an extract whose images would take the same names: the same
// folder, as a file, and the same stem. Every one after the first of a name
// is refused before anything is written, naming the first.
#pragma once

#include "kit/extract_batch.h"

// Marks the refused inputs' reports. False when there is not the memory to tell.
bool refuse_same_names(batch& b);
