#pragma once
// Precompiled for the engine's tensor translation units.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
