#pragma once

#include "tarq/AudioClassification.h"

namespace tarq {

// Full mix, master and reference describe the whole arrangement rather than
// one part of it.
bool isWholeArrangementRole(AudioAssetRole role);

} // namespace tarq
