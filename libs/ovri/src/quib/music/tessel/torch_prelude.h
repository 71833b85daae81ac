#pragma once
// Precompiled for every translation unit that runs tensor operations.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
