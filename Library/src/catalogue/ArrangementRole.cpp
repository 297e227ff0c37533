/*
 * Answers by plain comparison, so an unknown or newly added role gives false.
 */
#include "ArrangementRole.h"

namespace tarq {

bool isWholeArrangementRole(AudioAssetRole role) {
    return role == AudioAssetRole::FullMix || role == AudioAssetRole::Master || role == AudioAssetRole::Reference;
}

} // namespace tarq
