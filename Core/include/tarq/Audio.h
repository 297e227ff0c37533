#pragma once
// The whole audio core: containers, decoding, writing and analysis.
#include "tarq/AudioAnalysis.h"
#include "tarq/AudioFile.h"
