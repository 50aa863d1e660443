#pragma once
// The engine's whole binding: slices in, owned vectors or small records out; no exception escapes.
#include "orvelo/ai.h"
#include "orvelo/denoise.h"
#include "orvelo/icc.h"
#include "orvelo/jpeg16.h"
#include "orvelo/lut.h"
#include "orvelo/pixels.h"
#include "orvelo/pyramid.h"
#include "orvelo/raw.h"
