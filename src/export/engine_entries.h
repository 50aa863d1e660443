#pragma once
// Engine entries the export pipeline calls.
#include "orvelo/jpeg16.h"
#include "orvelo/lut.h"
#include "orvelo/raw.h"
