// The kernels the phases call: the fast forms, or with
// ENGRAM_REFERENCE_KERNELS the defining loops alone, for comparing whole runs.
#pragma once

#include "kernels/fast_energy.h"
#include "kernels/fast_energy_steps.h"
#include "kernels/fast_recall.h"
#include "kernels/fast_store.h"
#include "kernels/reference.h"
#include "kernels/fast_weight_text.h"

#ifdef ENGRAM_REFERENCE_KERNELS
namespace kernel = reference;
#else
namespace kernel = fast;
#endif
