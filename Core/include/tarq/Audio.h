#pragma once
#include "tarq/AudioAnalysis.h"
#include "tarq/AudioFile.h"
